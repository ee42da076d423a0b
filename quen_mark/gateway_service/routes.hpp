#pragma once
// The route table of the gateway, registered in its fixed order. Internal to create_app.

#include <filesystem>
#include <memory>
#include <string>

#include "quen_mark/gateway_service/image_profiles.hpp"
#include "quen_mark/http/application.hpp"
#include "quen_mark/job_store/job_store.hpp"

namespace quen_mark {

// What the handlers share; fixed before the server starts.
struct RouteContext {
  std::shared_ptr<JobStore> store;
  std::shared_ptr<BrowserProfiles> profiles;
  http::KeyCheck client_auth;
  http::KeyCheck worker_auth;
  http::KeyCheck admin_auth;
  std::string worker_key;  // handed to the bundled extension by the bootstrap
  std::filesystem::path resource_dir;  // where the dashboard files are read
};

// Registers the 24 routes on `app` in table order.
void register_routes(http::Application& app, const RouteContext& context);

}  // namespace quen_mark
