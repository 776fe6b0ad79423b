// The process-wide loggers: app.log with its rotation, and one named logger per area.
#pragma once

#include <spdlog/logger.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace talvo::app::runtime {

// Rotation of app.log: a record that would take the file to this size or beyond
// starts a new file first; three older files are kept (app.log.1 .. app.log.3).
inline constexpr std::size_t LOG_MAX_BYTES = 3145728;
inline constexpr std::size_t LOG_BACKUPS = 3;

// The logger of an area ("api", "api.devices", "sync", "connector", "auto_print", ...).
// Every logger writes INFO and above to app.log as
// "%Y-%m-%d %H:%M:%S [%LEVEL] [name] message" (LEVEL: INFO, WARNING, ERROR).
std::shared_ptr<spdlog::logger> log(const std::string& name = "api");

// Copies every warning and error to the standard error the process has now
// ("LEVEL:name:message"); INFO records go to app.log only, so the console shows the start-up
// line first. A second call adds nothing.
void attach_console();
// Sends every record to this file, rotated as above; a second call with the same path adds nothing.
void attach_file(const std::filesystem::path& path);

}  // namespace talvo::app::runtime
