/*
 * Builds the gateway application: create_app checks the three keys, creates the JobStore, then
 * BrowserProfiles rooted at the store's resolved profile root, and stores both on the
 * application's state. It then hands them, with one bearer check per key, to register_routes.
 * authentication makes the check each route runs, and gateway_server_options gives the settings
 * the server is built with.
 */
#include "quen_mark/gateway_service/image_gateway.hpp"

#include <string_view>
#include <utility>

#include "quen_mark/gateway_service/routes.hpp"
#include "quen_mark/job_store/limits.hpp"
#include "quen_mark/platform/platform.hpp"
#include "quen_mark/support/errors.hpp"
#include "quen_mark/support/secrets.hpp"
#include "quen_mark/support/utf8.hpp"

namespace quen_mark {
namespace {

constexpr std::string_view BEARER = "Bearer ";

// Every key must reach the minimum and no two may be equal, so each role's check accepts only its
// own key; keys of 24, 30 and 24 characters pass only when all three differ.
void check_keys(const std::string& client_key, const std::string& worker_key, const std::string& admin_key) {
  // Characters, not bytes: a key of multi-byte characters is as long as it reads.
  const bool long_enough = count_code_points(client_key) >= MIN_KEY_CHARACTERS &&
                           count_code_points(worker_key) >= MIN_KEY_CHARACTERS &&
                           count_code_points(admin_key) >= MIN_KEY_CHARACTERS;
  const bool distinct = client_key != worker_key && client_key != admin_key && worker_key != admin_key;
  if (!long_enough || !distinct) throw InvalidArgument(KEY_REFUSAL);
}

}  // namespace

std::unique_ptr<ImageGateway> create_app(const std::filesystem::path& root, const std::string& client_key,
                                         const std::string& worker_key, const std::string& admin_key,
                                         AppOptions options) {
  check_keys(client_key, worker_key, admin_key);
  auto gateway = std::make_unique<ImageGateway>();
  gateway->store = std::make_shared<JobStore>(root, options.clock, options.profile_root);
  gateway->app.set_state("store", gateway->store);
  // On the store's resolved root, so heartbeats and the profile routes see the same folders.
  gateway->profiles = std::make_shared<BrowserProfiles>(gateway->store->profile_root(), options.launcher);
  gateway->app.set_state("profiles", gateway->profiles);

  RouteContext context{gateway->store,
                       gateway->profiles,
                       authentication(client_key),
                       authentication(worker_key),
                       authentication(admin_key),
                       worker_key,
                       options.resource_dir ? *options.resource_dir : platform::program_folder()};
  register_routes(gateway->app, context);
  return gateway;
}

http::KeyCheck authentication(std::string expected) {
  return [expected = std::move(expected)](const http::Request& request) {
    const std::optional<std::string> header = request.header("Authorization");
    std::string_view supplied;
    // A missing header, or one without the exact case-sensitive "Bearer " prefix such as "bearer
    // x", leaves supplied empty, and the comparison still runs against that empty text.
    if (header && header->starts_with(BEARER)) supplied = std::string_view(*header).substr(BEARER.size());
    if (!constant_time_equal(supplied, expected)) throw HttpError(401, INVALID_KEY);
  };
}

std::filesystem::path resource_path(const std::string& name) { return platform::program_folder() / name; }

http::ServerOptions gateway_server_options(std::uint16_t port) {
  http::ServerOptions options;
  options.port = port;
  // The body limit is the only setting changed here; the port comes from the caller.
  options.body_limit = static_cast<std::uint64_t>(BODY_LIMIT);
  return options;
}

}  // namespace quen_mark
