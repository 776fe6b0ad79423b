// The server program starts without the libraries only some requests need: the PDF text stack
// and libcurl are loaded when a document or an outbound request first needs them, since loading
// them at start took most of the program's start-up before it read its port.
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StartupLibraries, NoDocumentOrOutboundLibraryIsLoadedAtStart) {
  std::random_device rd;
  const fs::path listing = fs::temp_directory_path() / ("talvo-libs-" + std::to_string(rd()) + std::to_string(rd()));
  // The dynamic loader lists every object it would load at start, then ends the program.
  talvo::test::ServerProcess server({
      .env = {"LD_TRACE_LOADED_OBJECTS=1"},
      .output = talvo::test::ChildOutput::ToFile,
      .output_file = listing,
  });
  ASSERT_EQ(server.wait_exit(20s), 0);
  std::ifstream in(listing);
  std::stringstream text;
  text << in.rdbuf();
  fs::remove(listing);
  ASSERT_NE(text.str().find("libc.so.6"), std::string::npos) << text.str();
  for (const char* lib : {"libpango", "libcairo", "libfontconfig", "libglib-2.0", "libgobject-2.0", "libharfbuzz",
                          "libfreetype", "libcurl"}) {
    EXPECT_EQ(text.str().find(lib), std::string::npos) << lib << " is loaded at start:\n" << text.str();
  }
}
