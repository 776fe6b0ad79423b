// Report documents: rendering report files into the reports folder.
#pragma once

#include <filesystem>

namespace talvo::app::service::reports {

// Folder for report files; empty until the configuration sets it at load.
// Created, with its parents, when a report file is written.
inline std::filesystem::path& REPORTS_DIR = *new std::filesystem::path();  // never destroyed

}  // namespace talvo::app::service::reports
