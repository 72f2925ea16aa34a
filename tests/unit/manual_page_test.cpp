// SPDX-License-Identifier: BSD-2-Clause
// The built manual page states the output's sizes as compiled in.
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "output/log_cache.h"
#include "output/sizes.h"

namespace {

// "512 KiB", "2 MiB": how the page states a size.
std::string size_text(std::size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// The page's words with every run of white space made one space, as roff
// fills them.
std::string page_words() {
  std::ifstream in(MANUAL_PAGE);
  std::stringstream words;
  for (std::string word; in >> word;) words << word << ' ';
  return words.str();
}

// The words that follow `lead` in the page, as many as `expected` has.
std::string after(const std::string &page, const std::string &lead, const std::string &expected) {
  const std::size_t at = page.find(lead);
  if (at == std::string::npos) return "(no \"" + lead + "\" in the page)";
  return page.substr(at, lead.size() + expected.size());
}

TEST(ManualPage, SaysTheSizesCompiledIn) {
  const std::string page = page_words();
  ASSERT_NE(page, "") << "no manual page at " << MANUAL_PAGE;
  const std::string batch = size_text(output::kBatchBytes);
  const std::string reserve = size_text(output::kReserveStepBytes);
  const std::string chunk = size_text(static_cast<std::size_t>(log_cache::kChunkBytes));
  const std::string in_flight = size_text(static_cast<std::size_t>(log_cache::kInFlightBytes));
  const struct {
    std::string lead, size, rest;
  } mentions[] = {
      {"once they pass ", batch, ","},
      {"reserved before they are written, up to ", reserve, " ahead"},
      {"the reserved space, at most ", reserve, " past"},
      {"and reserve up to ", reserve, " past it"},
      {"each time the log passes another ", chunk, ","},
      {"start writing those ", chunk, " to disk"},
      {"(at most ", in_flight, " of them)"},
  };
  for (const auto &m : mentions) {
    const std::string expected = m.lead + m.size + m.rest;
    EXPECT_EQ(after(page, m.lead, m.size + m.rest), expected) << "in " << MANUAL_PAGE;
  }
}

}  // namespace
