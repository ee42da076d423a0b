#pragma once
// BrowserProfiles: the dedicated browser profiles of the image gateway. Each is a browser user-data
// folder named (gemini|chatgpt)-[1-5] directly inside the profile root; this class maps identifiers to
// folders by the system's one profile rule (profile_rules.hpp), lists and creates the folders, and launches a
// profile in Microsoft Edge or Google Chrome with the worker extension loaded.
//
// Thread-safety: one instance may be used from several threads. prepare() and open() serialise on the
// instance's lock; list(), _profile(), extension_origin() and the static functions take no lock.
//
// Errors: InvalidArgument and NotFoundError (quen_mark/support/errors.hpp) with the texts below;
// operating-system errors (std::filesystem::filesystem_error, std::system_error) pass unchanged.

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quen_mark/platform/platform.hpp"
#include "quen_mark/support/json.hpp"

namespace quen_mark {

class BrowserProfiles {
 public:
  using ProcessHandle = platform::ProcessHandle;
  // Starts the program args[0] with args[1..] without a shell and returns at once; throws
  // std::system_error when the program cannot be started.
  using Launcher = std::function<std::shared_ptr<ProcessHandle>(const std::vector<std::string>& args)>;

  // Provider identifier to the start page of its web app, in listing order.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> URLS{{
      {"gemini", "https://gemini.google.com/app"},
      {"chatgpt", "https://chatgpt.com/"},
  }};
  static constexpr std::array<std::string_view, 3> BACKGROUND_FLAGS{
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
  };
  static constexpr std::array<std::string_view, 1> LOAD_EXTENSION_FLAGS{
      "--disable-features=DisableLoadExtensionCommandLineSwitch",
  };

  // Resolves `root` (absolute, links resolved; it need not exist) and touches no folder. Without an
  // extension folder, default_extension_dir() chooses one (possibly none). `launcher` defaults to
  // platform::start_process.
  explicit BrowserProfiles(std::filesystem::path root, Launcher launcher = {},
                           std::optional<std::filesystem::path> extension_dir = std::nullopt);
  BrowserProfiles(const BrowserProfiles&) = delete;
  BrowserProfiles& operator=(const BrowserProfiles&) = delete;

  // QUEN_MARK_EXTENSION_DIR (trimmed) when set and not blank, else `extension_chrome` in the program's
  // folder; answered only when its manifest.json is a regular file.
  static std::optional<std::filesystem::path> default_extension_dir();

  // The 32-letter (a..p) identifier a Chromium browser gives an unpacked extension loaded from
  // `path`, by the rule of the platform the program runs on. The path is made absolute and resolved.
  static std::string unpacked_extension_id(const std::filesystem::path& path);
  // The two rules over the text of an absolute, resolved path. Windows: drive letter upper-cased,
  // UTF-16LE bytes hashed; POSIX: UTF-8 bytes hashed. Pure.
  static std::string unpacked_extension_id_windows(std::string_view path_text);
  static std::string unpacked_extension_id_posix(std::string_view path_text);

  // "chrome-extension://" and the identifier of extension_dir (recomputed at each call), or nullopt.
  std::optional<std::string> extension_origin() const;

  // The profile root for a state folder: <local_app_data or LOCALAPPDATA>/QuenMark/ImageProfiles, or
  // <state_root>/browser-profiles when neither is set and non-empty. Resolved; nothing is created.
  static std::filesystem::path runtime_root(const std::filesystem::path& state_root,
                                            std::optional<std::string> local_app_data = std::nullopt);

  // The folder of profile `profile_id` (which need not exist). Throws InvalidArgument "Invalid
  // dedicated image profile" for anything but (gemini|chatgpt)-[1-5], and "Profile path must stay
  // inside the image gateway" when the folder resolves outside the root or is a link.
  std::filesystem::path _profile(const std::string& profile_id) const;

  // Entries {id, provider, label, setup_required: true} of the existing profile folders, gemini-1..5
  // then chatgpt-1..5. Empty when the root does not exist.
  Json list() const;

  // Creates the root and the folders provider-1..provider-count that are missing, then answers
  // list(). Never removes anything. Throws InvalidArgument "Choose 1–5 image profiles" unless provider
  // is "gemini" or "chatgpt" and count is an integer (not a boolean, not 2.0) from 1 to 5.
  Json prepare(const Json& provider, const Json& count);
  Json prepare(const std::string& provider = "gemini", std::int64_t count = 2);
  // A boolean or a fractional count is refused at compile time in the typed form.
  template <typename T>
    requires std::same_as<T, bool> || std::is_floating_point_v<T>
  Json prepare(const std::string& provider, T count) = delete;

  // The browser executable: Edge under PROGRAMFILES(X86), Edge then Chrome under PROGRAMFILES (Windows
  // defaults when unset); on Linux then the usual /usr/bin installs. Throws NotFoundError "Microsoft
  // Edge/Chrome not found".
  static std::filesystem::path browser();

  // Launches the prepared profile `profile_id` unless the browser this instance started last for it
  // still runs. Answers {profile_id, opened, already_running, background_mode_requested, message}.
  // Throws InvalidArgument ("Prepare the profile first" for a missing folder), NotFoundError, or the
  // launcher's std::system_error.
  Json open(const std::string& profile_id);

  const std::filesystem::path& root() const { return root_; }
  const std::optional<std::filesystem::path>& extension_dir() const { return extension_dir_; }

 private:
  // Constant after construction.
  std::filesystem::path root_;
  Launcher launcher_;
  std::optional<std::filesystem::path> extension_dir_;

  std::mutex lock_;
  // Guarded by lock_: the process this instance started last for each profile.
  std::map<std::string, std::shared_ptr<ProcessHandle>> processes_;
};

}  // namespace quen_mark
