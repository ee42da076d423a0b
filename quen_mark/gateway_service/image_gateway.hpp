#pragma once
// The gateway's HTTP application: create_app checks the keys, builds the one JobStore and the one
// BrowserProfiles, and registers the 24 routes in their fixed order (the order decides 405 Allow lists).
//
// Thread-safety: create_app runs once, before the server starts. Afterwards the application's
// handle() and every handler may run on many pool threads at once; they share `store` and
// `profiles`, which are safe for that.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quen_mark/gateway_service/image_profiles.hpp"
#include "quen_mark/http/application.hpp"
#include "quen_mark/http/server.hpp"
#include "quen_mark/job_store/job_store.hpp"
#include "quen_mark/support/clock.hpp"

namespace quen_mark {

// Stated by the application; nothing serves them.
inline constexpr const char* APP_TITLE = "Didodaz Avovi Vedazad";
inline constexpr const char* APP_VERSION = "1.0.0";

inline constexpr const char* SERVICE_NAME = "dodur-ivud-izovuza";
inline constexpr const char* KEY_REFUSAL = "Use three distinct keys of at least 24 characters";
inline constexpr const char* INVALID_KEY = "Invalid image gateway key";
inline constexpr std::size_t MIN_KEY_CHARACTERS = 24;
inline constexpr const char* DASHBOARD_PAGE = "image_gateway.html";
inline constexpr const char* DASHBOARD_SCRIPT = "image_dashboard.js";
inline constexpr const char* DASHBOARD_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'none'; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

struct AppOptions {
  Clock clock = wall_clock;  // handed to the JobStore only
  // The dedicated-profile root; none lets the JobStore choose (root/browser-profiles).
  std::optional<std::filesystem::path> profile_root;
  // Where the dashboard files are read; none: the program's folder (resource_path).
  std::optional<std::filesystem::path> resource_dir;
  // How BrowserProfiles starts a browser; empty: the platform's process start.
  BrowserProfiles::Launcher launcher;
};

// The application with the two objects it keeps for its whole life (also on its state as "store"
// and "profiles"). Not copyable; the handlers hold their own references to store and profiles.
struct ImageGateway {
  http::Application app;
  std::shared_ptr<JobStore> store;
  std::shared_ptr<BrowserProfiles> profiles;
};

// Throws InvalidArgument KEY_REFUSAL, before creating anything, unless the three keys are distinct
// and each has at least 24 characters. Errors of the JobStore and BrowserProfiles pass unchanged.
std::unique_ptr<ImageGateway> create_app(const std::filesystem::path& root, const std::string& client_key,
                                         const std::string& worker_key, const std::string& admin_key,
                                         AppOptions options = {});

// The key check for one held key: "Bearer " (exactly) and the key, compared in constant time;
// anything else throws HttpError 401 INVALID_KEY.
http::KeyCheck authentication(std::string expected);

// Where the dashboard file `name` is read: the program's folder joined with the name (whether or
// not the file exists).
std::filesystem::path resource_path(const std::string& name);

// The server settings of the gateway: loopback, the request body limit, and the server's defaults
// for the rest (http::POOL_THREADS pool threads, the body budget).
http::ServerOptions gateway_server_options(std::uint16_t port);

}  // namespace quen_mark
