/*
 * Implements BrowserProfiles. Identifiers map to folders under the resolved root through
 * profile_folder. list() probes every provider and number for an existing folder, and prepare()
 * checks its JSON input, creates the missing folders under the lock and then lists. open() builds
 * a browser command line and records the launched handle per profile, so a second open of a
 * running profile answers without launching. The extension folder chosen at construction feeds
 * both the --load-extension argument and extension_origin(), whose identifier comes from that
 * folder's resolved path text.
 */
#include "quen_mark/gateway_service/image_profiles.hpp"

#include <cstdint>
#include <system_error>

#include "quen_mark/profile_rules/profile_rules.hpp"
#include "quen_mark/support/ascii_text.hpp"
#include "quen_mark/support/digest.hpp"
#include "quen_mark/support/errors.hpp"
#include "quen_mark/support/resolved_path.hpp"
#include "quen_mark/support/utf8.hpp"

namespace quen_mark {
namespace fs = std::filesystem;

namespace {

constexpr const char* BAD_PREPARE = "Choose 1\u20135 image profiles";
constexpr const char* NOT_PREPARED = "Prepare the profile first";
constexpr const char* NO_BROWSER = "Microsoft Edge/Chrome not found";
constexpr const char* LAUNCHED_MESSAGE =
    "Background switches requested for this dedicated profile. If already running, they apply only "
    "after a safe manual restart. Opening does not confirm worker readiness.";
constexpr const char* RUNNING_MESSAGE = "This dedicated image profile is already running.";

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The start pages are listed for exactly the providers the profile rule knows, in its order.
constexpr bool lists_every_profile_provider() {
  // Checked at compile time, so a provider added to the profile rule without a start page, or
  // listed out of order, stops the build instead of giving open() an empty start page.
  if (BrowserProfiles::URLS.size() != PROFILE_PROVIDERS.size()) return false;
  for (std::size_t i = 0; i < PROFILE_PROVIDERS.size(); ++i) {
    if (BrowserProfiles::URLS[i].first != PROFILE_PROVIDERS[i]) return false;
  }
  return true;
}
static_assert(lists_every_profile_provider());

std::string_view start_page(std::string_view provider) {
  for (const auto& [name, url] : BrowserProfiles::URLS) {
    if (name == provider) return url;
  }
  // Empty for an unknown provider; the static_assert above keeps every provider the profile rule
  // accepts listed here.
  return {};
}

Json profile_entry(const std::string& provider, int number) {
  std::string label = provider;
  // Upper-cases the first letter by ASCII arithmetic, which expects a lower-case initial as the
  // listed providers have; provider "abc" with number 2 gives label "Abc 2" and id "abc-2".
  label[0] = static_cast<char>(label[0] - 'a' + 'A');
  label += ' ' + std::to_string(number);
  Json entry = Json::object();
  entry["id"] = provider + "-" + std::to_string(number);
  entry["provider"] = provider;
  entry["label"] = label;
  entry["setup_required"] = true;
  return entry;
}

Json open_answer(const std::string& profile_id, bool opened) {
  Json answer = Json::object();
  answer["profile_id"] = profile_id;
  answer["opened"] = opened;
  // already_running is always the opposite of opened.
  answer["already_running"] = !opened;
  answer["background_mode_requested"] = true;
  answer["message"] = opened ? LAUNCHED_MESSAGE : RUNNING_MESSAGE;
  return answer;
}

// UTF-8 to UTF-16 little-endian bytes; a malformed sequence becomes U+FFFD.
std::string utf16le_bytes(std::string_view text) {
  std::string bytes;
  auto put = [&bytes](std::uint32_t unit) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::uint32_t code = next_code_point(text, i);
    // Above U+FFFF a surrogate pair is written: U+1F600 gives 0xF600 after subtracting 0x10000, so
    // high 0xD800+0x3D = 0xD83D and low 0xDC00+0x200 = 0xDE00.
    if (code >= 0x10000) {
      put(0xD800 + ((code - 0x10000) >> 10));
      put(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      // Each unit is written low byte first, so U+00E9 becomes the bytes E9 00.
      put(code);
    }
  }
  return bytes;
}

bool is_valid_count(const Json& count) {
  if (!count.is_number_integer()) return false;  // booleans and 2.0 are other kinds
  // Unsigned and signed values are each read in their own type, so a huge unsigned number is not
  // wrapped into range; 3 passes, while 0 and 6 fail.
  if (count.is_number_unsigned()) return count.get<std::uint64_t>() >= 1 && count.get<std::uint64_t>() <= 5;
  return count.get<std::int64_t>() >= 1 && count.get<std::int64_t>() <= 5;
}

// The first 32 hexadecimal digits of the SHA-256 of `bytes`, each digit v written as 'a' + v.
std::string extension_id_of(std::string_view bytes) {
  const std::string hex = sha256_hex(bytes).substr(0, 32);
  std::string id;
  for (const char digit : hex) {
    // Each hex digit becomes one letter from a to p: '0' gives 'a', '9' gives 'j', 'f' gives 'p',
    // so the 32 digits give a 32-letter identifier.
    const int value = digit <= '9' ? digit - '0' : digit - 'a' + 10;
    id += static_cast<char>('a' + value);
  }
  return id;
}

// A named function, so the constructor can turn it into a Launcher when none is given.
std::shared_ptr<platform::ProcessHandle> start_without_shell(const std::vector<std::string>& args) {
  return platform::start_process(args);
}

}  // namespace

BrowserProfiles::BrowserProfiles(fs::path root, Launcher launcher, std::optional<fs::path> extension_dir)
    : root_(resolved_path(root)),
      launcher_(launcher ? std::move(launcher) : Launcher(start_without_shell)),
      extension_dir_(extension_dir ? std::move(extension_dir) : default_extension_dir()) {}

std::optional<fs::path> BrowserProfiles::default_extension_dir() {
  // A variable that is blank or only spaces counts as unset and falls back to the program's
  // folder.
  const std::string configured(trim_ascii(platform::environment("QUEN_MARK_EXTENSION_DIR").value_or("")));
  fs::path candidate;
  if (!configured.empty()) {
    candidate = platform::path_from_utf8(configured);
  } else {
    try {
      candidate = platform::program_folder() / "extension_chrome";
    } catch (const std::exception&) {
      // Failing to find the program's folder means no extension, not an exception.
      return std::nullopt;
    }
  }
  // Either candidate is kept only if it holds a regular manifest.json; otherwise profiles open
  // without the extension.
  if (!is_file(candidate / "manifest.json")) return std::nullopt;
  return candidate;
}

std::string BrowserProfiles::unpacked_extension_id(const fs::path& path) {
  const std::string text = platform::path_to_utf8(resolved_path(path));
  return platform::uses_windows_paths() ? unpacked_extension_id_windows(text)
                                        : unpacked_extension_id_posix(text);
}

std::string BrowserProfiles::unpacked_extension_id_windows(std::string_view path_text) {
  std::string text(path_text);
  // The browser hashes the path with the drive letter upper-cased.
  if (text.size() > 1 && text[1] == ':' && text[0] >= 'a' && text[0] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
  }
  return extension_id_of(utf16le_bytes(text));
}

std::string BrowserProfiles::unpacked_extension_id_posix(std::string_view path_text) {
  return extension_id_of(path_text);
}

std::optional<std::string> BrowserProfiles::extension_origin() const {
  // Recomputed on each call, so the identifier follows the folder's current resolved path.
  if (!extension_dir_ || extension_dir_->empty()) return std::nullopt;
  return "chrome-extension://" + unpacked_extension_id(*extension_dir_);
}

fs::path BrowserProfiles::runtime_root(const fs::path& state_root, std::optional<std::string> local_app_data) {
  // An explicit local_app_data wins, then LOCALAPPDATA; an empty value of either counts as unset.
  std::string base = local_app_data.value_or("");
  if (base.empty()) base = platform::environment("LOCALAPPDATA").value_or("");
  if (!base.empty()) return resolved_path(platform::path_from_utf8(base) / "QuenMark" / "ImageProfiles");
  // The state root is resolved before joining, so the fallback path is absolute before its own
  // resolve.
  return resolved_path(resolved_path(state_root) / "browser-profiles");
}

fs::path BrowserProfiles::_profile(const std::string& profile_id) const {
  return profile_folder(root_, profile_id);
}

Json BrowserProfiles::list() const {
  Json entries = Json::array();
  // A missing root lists nothing instead of raising.
  if (!fs::exists(root_)) return entries;
  for (const auto& [provider, url] : URLS) {
    // Every number up to MAX_PROFILES_PER_PROVIDER is probed even after a gap, so provider-1 and
    // provider-3 are both listed when provider-2 is missing.
    for (int number = 1; number <= MAX_PROFILES_PER_PROVIDER; ++number) {
      const std::string name(provider);
      if (is_folder(_profile(name + "-" + std::to_string(number)))) {
        entries.push_back(profile_entry(name, number));
      }
    }
  }
  return entries;
}

Json BrowserProfiles::prepare(const Json& provider, const Json& count) {
  if (!provider.is_string() || !is_profile_provider(provider.get<std::string>()) || !is_valid_count(count)) {
    throw InvalidArgument(BAD_PREPARE);
  }
  const std::string name = provider.get<std::string>();
  // Reading as signed is fine here because is_valid_count has already limited the value to 1..5.
  const std::int64_t wanted = count.get<std::int64_t>();
  {
    // Creation is serialised so two concurrent prepares do not race on the same folders; the
    // listing afterwards runs without the lock.
    std::lock_guard guard(lock_);
    fs::create_directories(root_);
    for (std::int64_t number = 1; number <= wanted; ++number) {
      const fs::path folder = _profile(name + "-" + std::to_string(number));
      // Existing folders are left alone, so asking for 2 after 5 removes nothing.
      if (!is_folder(folder)) fs::create_directory(folder);
    }
  }
  return list();
}

Json BrowserProfiles::prepare(const std::string& provider, std::int64_t count) {
  return prepare(Json(provider), Json(count));
}

fs::path BrowserProfiles::browser() {
  const auto folder = [](const char* variable, const char* fallback) {
    return platform::path_from_utf8(platform::environment(variable).value_or(fallback));
  };
  std::vector<fs::path> candidates{
      folder("PROGRAMFILES(X86)", "C:\\Program Files (x86)") / "Microsoft/Edge/Application/msedge.exe",
      folder("PROGRAMFILES", "C:\\Program Files") / "Microsoft/Edge/Application/msedge.exe",
      folder("PROGRAMFILES", "C:\\Program Files") / "Google/Chrome/Application/chrome.exe",
  };
  // The Windows locations are tried on every platform and simply fail is_file elsewhere; the first
  // existing file in this order wins.
  if (!platform::uses_windows_paths()) {
    for (const char* installed : {"/usr/bin/microsoft-edge-stable", "/usr/bin/microsoft-edge",
                                  "/usr/bin/google-chrome-stable", "/usr/bin/google-chrome"}) {
      candidates.emplace_back(installed);
    }
  }
  for (auto& candidate : candidates) {
    if (is_file(candidate)) return candidate.make_preferred();
  }
  throw NotFoundError(NO_BROWSER);
}

Json BrowserProfiles::open(const std::string& profile_id) {
  const fs::path folder = _profile(profile_id);
  // Checked before the lock; _profile has already refused invalid identifiers and paths that leave
  // the root.
  if (!is_folder(folder)) throw InvalidArgument(NOT_PREPARED);

  std::lock_guard guard(lock_);
  const auto known = processes_.find(profile_id);
  // Only a handle this instance started, and still running, counts; a browser started any other
  // way is not seen and a new one is launched.
  if (known != processes_.end() && known->second && known->second->running()) {
    return open_answer(profile_id, false);
  }

  std::vector<std::string> args{
      platform::path_to_utf8(browser()),
      "--user-data-dir=" + platform::path_to_utf8(folder),
      "--new-window",
      "--no-first-run",
      "--no-default-browser-check",
  };
  for (const auto flag : BACKGROUND_FLAGS) args.emplace_back(flag);
  if (extension_dir_ && !extension_dir_->empty()) {
    for (const auto flag : LOAD_EXTENSION_FLAGS) args.emplace_back(flag);
    args.push_back("--load-extension=" + platform::path_to_utf8(resolved_path(*extension_dir_)));
  }
  // The provider is the text before the first hyphen, so "abc-2" gives "abc"; the URL fragment
  // carries the profile id to the opened page.
  const std::string provider = profile_id.substr(0, profile_id.find('-'));
  args.push_back(std::string(start_page(provider)) + "#image-gateway-profile=" + profile_id);

  auto handle = launcher_(args);
  // Replaces any earlier handle for this profile, including one whose process has ended.
  processes_[profile_id] = std::move(handle);
  return open_answer(profile_id, true);
}

}  // namespace quen_mark
