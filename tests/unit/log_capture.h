// SPDX-License-Identifier: BSD-2-Clause
// Test helpers: capture what an operation writes to the log or to standard output.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct LogStream;

// A log of its own in a fresh temporary directory, opened as the program
// opens its log (log is null when it can't be); closing it removes both.
struct TestLog {
  std::string dir;
  std::string path;
  LogStream *log;
};
TestLog open_test_log();
void close_test_log(const TestLog &t);

// Runs `f` with `logfile` pointing at a fresh temporary file; returns what it
// wrote, the batch it left included.
std::string capture_log(const std::function<void()> &f);

// Runs `f` with standard output pointing at a fresh temporary file; returns
// what it wrote, the status lines it left waiting included.
std::string capture_stdout(const std::function<void()> &f);

// Bytes from text such as "45 00 00 1C" (spaces between bytes optional).
std::vector<unsigned char> hex_bytes(const char *text);

// A file read whole, as bytes.
std::string file_bytes(const std::string &path);

// A golden file from tests/golden, read as bytes.
std::string golden(const char *name);

// The bytes laid out as the receive loop lays out a datagram: at the front of
// a zero-filled buffer of kMaxDatagram.
std::vector<unsigned char> in_receive_buffer(const std::vector<unsigned char> &bytes);
