/*
 * Tests BrowserProfiles, which maps the ten identifiers gemini-1 to gemini-5 and chatgpt-1 to
 * chatgpt-5 to folders under a resolved root, lists and creates those folders, derives unpacked
 * extension ids and origins, finds an Edge or Chrome executable and starts it for one profile.
 * Most tests give it a RecordingLauncher, so open() hands its argument list to a lambda instead of
 * starting a process. The FakeProcess handles that the lambda returns let a test decide when a
 * profile's browser has ended. BrowserSearchTest and OpenTest point the PROGRAMFILES variables at
 * a temporary folder, so fake installs decide which browser is found. Refusals are checked by
 * their exact message text through invalid_argument_text.
 */
#include "quen_mark/gateway_service/image_profiles.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "quen_mark/platform/platform.hpp"
#include "quen_mark/support/errors.hpp"
#include "tests/test_support/symlinks.hpp"
#include "tests/test_support/scoped_env.hpp"
#include "tests/test_support/temp_dir.hpp"

namespace quen_mark {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;


// A process that runs until the test says it ended.
class FakeProcess : public platform::ProcessHandle {
 public:
  // running() reads the atomic flag, so a test thread can end the "process" by clearing alive
  // while other threads call open().
  bool running() override { return alive; }
  std::atomic<bool> alive{true};
};

// Records every argument list and answers a fresh FakeProcess for it.
struct RecordingLauncher {
  // calls and started grow in step under the mutex: started[i] is the handle answered for
  // calls[i], so a test can end one particular launch by its index.
  std::vector<std::vector<std::string>> calls;
  std::vector<std::shared_ptr<FakeProcess>> started;
  // Guards both vectors, because SimultaneousOpensStartOneBrowser calls the launcher from several
  // threads at once.
  std::mutex mutex;

  BrowserProfiles::Launcher launcher() {
    // The lambda captures this, so the RecordingLauncher must outlive every BrowserProfiles that
    // holds the launcher. The fixtures declare it before the profiles member for that reason.
    return [this](const std::vector<std::string>& args) {
      std::lock_guard guard(mutex);
      calls.push_back(args);
      started.push_back(std::make_shared<FakeProcess>());
      // The shared_ptr is answered rather than handed over, so the test keeps its own reference
      // and can still clear alive after open() returns.
      return started.back();
    };
  }
};

// Returns the message of an InvalidArgument that call throws. Any other exception escapes and
// fails the test. A call that returns normally yields the fixed text "(nothing raised)", so the
// assertion prints a readable mismatch.
template <typename Call>
std::string invalid_argument_text(Call&& call) {
  try {
    call();
  } catch (const InvalidArgument& error) {
    return error.what();
  }
  return "(nothing raised)";
}

void make_folder(const fs::path& path) { fs::create_directories(path); }

// The separator between 1 and 5 is an en dash (U+2013), not a hyphen. Messages are compared byte
// for byte, so a hyphen would not match.
const std::string BAD_PREPARE = "Choose 1\u20135 image profiles";

// Members are constructed in declaration order, so temp_ and launches_ already exist when
// profiles_ is built from root() and launches_.launcher().
class ImageProfilesTest : public ::testing::Test {
 protected:
  // An empty extension folder means none.
  ImageProfilesTest() : profiles_(root(), launches_.launcher(), fs::path()) {}

  // The folder is never created here, which lets tests check exactly what list() and prepare()
  // create.
  fs::path root() const { return temp_.path() / "profiles"; }

  TempDir temp_;
  RecordingLauncher launches_;
  BrowserProfiles profiles_;
};

TEST_F(ImageProfilesTest, RefusesEverythingButTheTenIdentifiers) {
  // Each entry must be refused with the same message rather than normalised. The entries cover
  // out-of-range numbers (0, 6, 12), wrong case, an unknown provider, surrounding whitespace,
  // missing parts, the empty string, path traversal and a trailing newline.
  const std::vector<std::string> refused{"gemini-0", "gemini-6",  "gemini-12", "Gemini-1", "auto-1",
                                         " gemini-1", "gemini-1 ", "gemini",    "gemini1",  "gemini-",
                                         "",          "chatgpt-1/..", "../gemini-1", "gemini-1\n"};
  for (const auto& id : refused) {
    EXPECT_EQ(invalid_argument_text([&] { profiles_._profile(id); }), "Invalid dedicated image profile")
        << "id: '" << id << "'";
  }
  for (const char* provider : {"gemini", "chatgpt"}) {
    for (int n = 1; n <= 5; ++n) {
      const std::string id = std::string(provider) + "-" + std::to_string(n);
      // The accepted ids map straight to root()/id even though root does not exist yet.
      EXPECT_EQ(profiles_._profile(id), root() / id);
    }
  }
}

TEST_F(ImageProfilesTest, ConstructorResolvesTheRootAndCreatesNothing) {
  QUEN_MARK_SKIP_WITHOUT_SYMLINKS();
  make_folder(temp_.path() / "real");
  fs::create_directory_symlink(temp_.path() / "real", temp_.path() / "link");
  // Resolution removes both the "." and the link: link/./profiles becomes real/profiles, although
  // profiles itself does not exist and the constructor must not create it.
  BrowserProfiles linked(temp_.path() / "link" / "." / "profiles", launches_.launcher(), fs::path());
  EXPECT_EQ(linked.root(), temp_.path() / "real" / "profiles");
  EXPECT_FALSE(fs::exists(temp_.path() / "real" / "profiles"));
  EXPECT_EQ(linked._profile("chatgpt-4"), temp_.path() / "real" / "profiles" / "chatgpt-4");
}

TEST_F(ImageProfilesTest, ProfileFolderThatLinksOutOfTheRootIsRefused) {
  QUEN_MARK_SKIP_WITHOUT_SYMLINKS();
  make_folder(root());
  make_folder(temp_.path() / "elsewhere");
  // gemini-2 is a valid name, but its folder resolves outside root. _profile, list and open all
  // refuse it, and open refuses before the launcher is ever called.
  fs::create_directory_symlink(temp_.path() / "elsewhere", root() / "gemini-2");
  const std::string outside = "Profile path must stay inside the image gateway";
  EXPECT_EQ(invalid_argument_text([&] { profiles_._profile("gemini-2"); }), outside);
  EXPECT_EQ(invalid_argument_text([&] { profiles_.list(); }), outside);
  EXPECT_EQ(invalid_argument_text([&] { profiles_.open("gemini-2"); }), outside);
  EXPECT_TRUE(launches_.calls.empty());
}

TEST_F(ImageProfilesTest, ListAnswersExistingFoldersInProviderThenNumberOrder) {
  // A missing root gives an empty array rather than an error.
  EXPECT_EQ(profiles_.list(), Json::array());  // root missing

  make_folder(root() / "chatgpt-2");
  make_folder(root() / "gemini-4");
  make_folder(root() / "gemini-9");
  // notes and gemini-9 are skipped because they are not among the ten ids. gemini-1 is skipped
  // because it is a file. The expected order puts gemini before chatgpt and then sorts by number,
  // even though chatgpt-2 was made first.
  make_folder(root() / "notes");
  testing::write_file(root() / "gemini-1", "not a folder");
  const Json expected = Json::parse(R"([
    {"id": "gemini-4", "provider": "gemini", "label": "Gemini 4", "setup_required": true},
    {"id": "chatgpt-2", "provider": "chatgpt", "label": "Chatgpt 2", "setup_required": true}])");
  // The serialized texts are compared, so any difference in fields or values fails the test.
  EXPECT_EQ(profiles_.list().dump(), expected.dump());
}

TEST_F(ImageProfilesTest, PrepareCreatesMissingFoldersAndIsIdempotent) {
  // prepare creates chatgpt-1 to chatgpt-3 and answers the list of existing profiles. Calling it
  // again creates nothing more and gives the same array.
  const Json first = profiles_.prepare("chatgpt", 3);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[2]["id"], "chatgpt-3");
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(fs::is_directory(root() / ("chatgpt-" + std::to_string(n))));
  EXPECT_FALSE(fs::exists(root() / "chatgpt-4"));
  EXPECT_EQ(profiles_.prepare("chatgpt", 3), first);
}

TEST_F(ImageProfilesTest, PrepareNeverRemovesAndAnswersEveryProfile) {
  profiles_.prepare("chatgpt", 1);
  profiles_.prepare("gemini", 5);
  // Asking for two gemini profiles after five exist removes none of them. The answer lists all
  // six: gemini-1 to gemini-5 at indexes 0 to 4, then chatgpt-1 at index 5.
  const Json answer = profiles_.prepare("gemini", 2);
  ASSERT_EQ(answer.size(), 6u);
  EXPECT_EQ(answer[4]["id"], "gemini-5");
  EXPECT_EQ(answer[5]["id"], "chatgpt-1");
  EXPECT_TRUE(fs::is_directory(root() / "gemini-5"));
  // With no arguments, prepare only ensures that gemini-1 and gemini-2 exist, so the answer is
  // unchanged.
  EXPECT_EQ(profiles_.prepare(), answer);  // defaults: gemini, 2
}

TEST_F(ImageProfilesTest, PrepareRefusesBadProviderOrCountAndCreatesNothing) {
  // count must be a JSON integer from 1 to 5, and provider must be exactly "gemini" or "chatgpt".
  // Booleans, 2.0, a string "2", negatives, null, wrong case and the largest 64-bit unsigned value
  // are all refused with the one message.
  const std::vector<std::pair<Json, Json>> refused{
      {"gemini", true}, {"gemini", false}, {"gemini", 0},  {"gemini", 6},        {"gemini", 2.0},
      {"gemini", -1},   {"gemini", "2"},   {"auto", 2},    {"Gemini", 2},        {nullptr, 2},
      {"gemini", Json::number_unsigned_t{18446744073709551615u}}};
  for (const auto& [provider, count] : refused) {
    EXPECT_EQ(invalid_argument_text([&] { profiles_.prepare(provider, count); }), BAD_PREPARE)
        << provider.dump() << ", " << count.dump();
  }
  EXPECT_EQ(invalid_argument_text([&] { profiles_.prepare("chatgpt", 6); }), BAD_PREPARE);
  // Every refusal happens before anything is written, so not even the root folder appears.
  EXPECT_FALSE(fs::exists(root()));
  // Explicit Json arguments are accepted the same way as plain literals.
  EXPECT_EQ(profiles_.prepare(Json("gemini"), Json(1)).size(), 1u);
}

TEST_F(ImageProfilesTest, PrepareFailsWithTheFileSystemErrorWhenAFileIsInTheWay) {
  // A file stands where the gemini-1 folder would go. list() ignores it, and prepare lets the file
  // system error through rather than turning it into InvalidArgument.
  testing::write_file(root() / "gemini-1", "in the way");
  EXPECT_EQ(profiles_.list(), Json::array());
  try {
    profiles_.prepare("gemini", 1);
    FAIL() << "prepare succeeded";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_exists);
  }
  // The lock was released: the instance still works.
  EXPECT_EQ(profiles_.prepare("chatgpt", 1).size(), 1u);
}

// The order is the explicit folder, then LOCALAPPDATA, each with QuenMark/ImageProfiles appended.
// An empty explicit folder counts as not given.
TEST(RuntimeRootTest, PrefersTheGivenFolderThenLocalAppDataThenTheStateFolder) {
  TempDir temp;
  const fs::path state = temp.path() / "state";
  {
    ScopedEnv env("LOCALAPPDATA", (temp.path() / "appdata").string());
    EXPECT_EQ(BrowserProfiles::runtime_root(state), temp.path() / "appdata" / "QuenMark" / "ImageProfiles");
    EXPECT_EQ(BrowserProfiles::runtime_root(state, (temp.path() / "given").string()),
              temp.path() / "given" / "QuenMark" / "ImageProfiles");
    EXPECT_EQ(BrowserProfiles::runtime_root(state, ""), temp.path() / "appdata" / "QuenMark" / "ImageProfiles");
  }
  // An unset and an empty LOCALAPPDATA both fall back to state/browser-profiles.
  for (const std::optional<std::string>& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("LOCALAPPDATA", unset);
    EXPECT_EQ(BrowserProfiles::runtime_root(state), state / "browser-profiles");
  }
  // runtime_root only computes a path and never creates the state folder.
  EXPECT_FALSE(fs::exists(state));
}

// Each case gives text and the exact id the Windows rule must produce. "C:" and "c:" give the same
// id, so the drive letter is upper-cased before hashing. A UNC path and non-ASCII characters,
// including one outside the BMP, are covered too.
TEST(ExtensionIdTest, WindowsRuleUpperCasesTheDriveAndHashesUtf16) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"C:\\ext", "eheacmjelahhklcclddcbkcipeeljojp"},
      {"c:\\ext", "eheacmjelahhklcclddcbkcipeeljojp"},
      {"\\\\server\\share\\ext", "noehcfgfdbjlhjadhkbfnbnpmahokaoh"},
      {"C:\\Users\\Zo\u00eb\\ext 1", "bkfjgejopemmkdddmpdcggbapondfeee"},
      {"d:\\\U0001D53C", "ncklkmhhobllfafngoijeilonnfompak"},  // a surrogate pair in UTF-16
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(BrowserProfiles::unpacked_extension_id_windows(text), id) << text;
}

TEST(ExtensionIdTest, PosixRuleHashesTheUtf8Text) {
  // The POSIX rule hashes the UTF-8 text as given, so the non-ASCII path gives its own fixed id.
  EXPECT_EQ(BrowserProfiles::unpacked_extension_id_posix("/opt/ext"), "ghppboclmmdoancmeafonokmglhfnpko");
  EXPECT_EQ(BrowserProfiles::unpacked_extension_id_posix("/home/zo\u00eb/ext 1"), "eljhfllhbolkdehbeknccmpfflmapfmh");
}

TEST(ExtensionIdTest, PathIsResolvedBeforeHashing) {
  QUEN_MARK_SKIP_WITHOUT_SYMLINKS();
  TempDir temp;
  make_folder(temp.path() / "ext");
  fs::create_directory_symlink(temp.path() / "ext", temp.path() / "link");
  // Hashing the link must give the same id as hashing its target, so the path is resolved first.
  EXPECT_EQ(BrowserProfiles::unpacked_extension_id(temp.path() / "link"),
            BrowserProfiles::unpacked_extension_id_posix((temp.path() / "ext").string()));
}

TEST(DefaultExtensionDirTest, FollowsTheVariableOnlyToAFolderWithAManifest) {
  TempDir temp;
  // The folder name contains a space, and the environment value is padded with spaces and a tab,
  // which must be trimmed.
  testing::write_file(temp.path() / "my ext" / "manifest.json", "{}");
  make_folder(temp.path() / "empty");
  make_folder(temp.path() / "odd" / "manifest.json");  // a folder, not a file
  {
    ScopedEnv env("QUEN_MARK_EXTENSION_DIR", "  " + (temp.path() / "my ext").string() + "\t");
    EXPECT_EQ(BrowserProfiles::default_extension_dir(), temp.path() / "my ext");
    BrowserProfiles profiles(temp.path() / "profiles");
    const std::string folder = platform::path_to_utf8(temp.path() / "my ext");
    EXPECT_EQ(profiles.extension_origin(),
              "chrome-extension://" + (platform::uses_windows_paths() ? BrowserProfiles::unpacked_extension_id_windows(folder)
                                                                      : BrowserProfiles::unpacked_extension_id_posix(folder)));
  }
  // An empty folder and a folder whose manifest.json is a directory are both rejected, so there is
  // no extension and no origin.
  for (const auto& folder : {temp.path() / "empty", temp.path() / "odd"}) {
    ScopedEnv env("QUEN_MARK_EXTENSION_DIR", folder.string());
    EXPECT_EQ(BrowserProfiles::default_extension_dir(), std::nullopt);
    EXPECT_EQ(BrowserProfiles(temp.path() / "profiles").extension_origin(), std::nullopt);
  }
}

// A blank variable counts as unset, and the fallback is extension_chrome beside the program. The
// expected result depends on whether that folder's manifest exists on the machine.
TEST(DefaultExtensionDirTest, BlankVariableFallsBackToTheFolderBesideTheProgram) {
  TempDir temp;
  ScopedEnv env("QUEN_MARK_EXTENSION_DIR", "   ");
  const fs::path beside = platform::program_folder() / "extension_chrome";
  if (fs::exists(beside / "manifest.json")) {
    EXPECT_EQ(BrowserProfiles::default_extension_dir(), beside);
  } else {
    EXPECT_EQ(BrowserProfiles::default_extension_dir(), std::nullopt);
  }
}

// Fake installations under fake PROGRAMFILES folders.
class BrowserSearchTest : public ::testing::Test {
 protected:
  fs::path x86() const { return temp_.path() / "Program Files (x86)"; }
  fs::path plain() const { return temp_.path() / "Program Files"; }
  static void install(const fs::path& file) { testing::write_file(file, "#!/bin/sh\n"); }

  TempDir temp_;
  // These are declared after temp_, so the variables point into the temporary folder and are
  // restored before it is removed.
  ScopedEnv x86_env_{"PROGRAMFILES(X86)", x86().string()};
  ScopedEnv plain_env_{"PROGRAMFILES", plain().string()};
};

// Each install adds a candidate of higher priority: Chrome under PROGRAMFILES, then Edge there,
// then Edge under PROGRAMFILES(X86). Each time the newest install wins.
TEST_F(BrowserSearchTest, EdgeUnderX86ThenEdgeThenChrome) {
  const fs::path chrome = plain() / "Google/Chrome/Application/chrome.exe";
  const fs::path edge = plain() / "Microsoft/Edge/Application/msedge.exe";
  const fs::path edge_x86 = x86() / "Microsoft/Edge/Application/msedge.exe";
  install(chrome);
  EXPECT_EQ(BrowserProfiles::browser(), chrome);
  install(edge);
  EXPECT_EQ(BrowserProfiles::browser(), edge);
  install(edge_x86);
  EXPECT_EQ(BrowserProfiles::browser(), edge_x86);
}

// Chrome under PROGRAMFILES(X86) is not a candidate, and a directory named msedge.exe is not an
// install. The test is skipped when one of the listed system paths exists, because a real browser
// there would be found.
TEST_F(BrowserSearchTest, ChromeUnderX86OrAFolderNamedLikeTheProgramIsNotFound) {
  install(x86() / "Google/Chrome/Application/chrome.exe");
  make_folder(plain() / "Microsoft/Edge/Application/msedge.exe");
  for (const char* installed : {"/usr/bin/microsoft-edge-stable", "/usr/bin/microsoft-edge",
                                "/usr/bin/google-chrome-stable", "/usr/bin/google-chrome"}) {
    if (fs::exists(installed)) GTEST_SKIP() << "a real browser is installed at " << installed;
  }
  try {
    BrowserProfiles::browser();
    FAIL() << "a browser was found";
  } catch (const NotFoundError& error) {
    EXPECT_STREQ(error.what(), "Microsoft Edge/Chrome not found");
  }
}

class OpenTest : public BrowserSearchTest {
 protected:
  // Every OpenTest starts with a fake Edge installed, so browser() succeeds.
  OpenTest() { install(edge()); }
  fs::path edge() const { return plain() / "Microsoft/Edge/Application/msedge.exe"; }
  // The root contains a space, which must reach the browser inside a single argument.
  fs::path root() const { return temp_.path() / "profile root" / "profiles"; }

  RecordingLauncher launches_;
};

TEST_F(OpenTest, LaunchesWithTheFullArgumentListAndTheExtension) {
  QUEN_MARK_SKIP_WITHOUT_SYMLINKS();
  testing::write_file(temp_.path() / "worker ext" / "manifest.json", "{}");
  fs::create_directory_symlink(temp_.path() / "worker ext", temp_.path() / "ext link");
  // The extension is given through a symlink, and the --load-extension value must name the
  // resolved "worker ext" folder.
  BrowserProfiles profiles(root(), launches_.launcher(), temp_.path() / "ext link");
  profiles.prepare("chatgpt", 2);

  const Json answer = profiles.open("chatgpt-2");
  EXPECT_EQ(answer.dump(),
            R"({"profile_id":"chatgpt-2","opened":true,"already_running":false,"background_mode_requested":true,)"
            R"("message":"Background switches requested for this dedicated profile. If already running, they )"
            R"(apply only after a safe manual restart. Opening does not confirm worker readiness."})");
  ASSERT_EQ(launches_.calls.size(), 1u);
  // The order is fixed: executable, user data folder, three startup switches, three background
  // switches, the features switch, the extension, and last the provider URL with the profile id in
  // its fragment.
  const std::vector<std::string> expected{
      edge().string(),
      "--user-data-dir=" + (root() / "chatgpt-2").string(),
      "--new-window",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
      "--disable-features=DisableLoadExtensionCommandLineSwitch",
      "--load-extension=" + (temp_.path() / "worker ext").string(),
      "https://chatgpt.com/#image-gateway-profile=chatgpt-2",
  };
  EXPECT_EQ(launches_.calls[0], expected);
}

TEST_F(OpenTest, WithoutAnExtensionNoLoadSwitchesArePassed) {
  // The folder has no manifest.json, so there is no extension.
  ScopedEnv env("QUEN_MARK_EXTENSION_DIR", temp_.path().string());  // no manifest.json there
  BrowserProfiles profiles(root(), launches_.launcher());
  profiles.prepare("gemini", 1);
  profiles.open("gemini-1");
  ASSERT_EQ(launches_.calls.size(), 1u);
  const auto& args = launches_.calls[0];
  // The count is 9: the executable, --user-data-dir, three startup switches, three background
  // switches and the URL. The --disable-features switch goes away along with --load-extension.
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(args[7], "--disable-renderer-backgrounding");
  EXPECT_EQ(args[8], "https://gemini.google.com/app#image-gateway-profile=gemini-1");
}

// open() keeps a handle for each profile. While running() is true, a second open answers
// already_running without launching. Once alive is cleared, the next open launches again, which
// makes three calls: gemini-3, gemini-2, gemini-3.
TEST_F(OpenTest, RunningProfileIsNotStartedAgainUntilItsProcessEnds) {
  BrowserProfiles profiles(root(), launches_.launcher(), fs::path());
  profiles.prepare("gemini", 3);
  profiles.open("gemini-3");
  const Json again = profiles.open("gemini-3");
  EXPECT_EQ(again.dump(),
            R"({"profile_id":"gemini-3","opened":false,"already_running":true,"background_mode_requested":true,)"
            R"("message":"This dedicated image profile is already running."})");
  EXPECT_EQ(launches_.calls.size(), 1u);
  EXPECT_TRUE(profiles.open("gemini-2")["opened"]);  // another profile is independent

  launches_.started[0]->alive = false;
  EXPECT_TRUE(profiles.open("gemini-3")["opened"]);
  EXPECT_EQ(launches_.calls.size(), 3u);
}

// Eight threads race to open one profile, and one launch means the running check and the launch
// are never interleaved between threads.
TEST_F(OpenTest, SimultaneousOpensStartOneBrowser) {
  BrowserProfiles profiles(root(), launches_.launcher(), fs::path());
  profiles.prepare("chatgpt", 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { profiles.open("chatgpt-1"); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(launches_.calls.size(), 1u);
}

// An unprepared folder and an invalid id are both refused before the launcher runs. A launcher
// that throws leaves no handle behind, so the next open tries again, which makes two attempts.
TEST_F(OpenTest, RefusalsAndStartFailuresRememberNothing) {
  int attempts = 0;
  bool fail = true;
  auto fake = std::make_shared<FakeProcess>();
  BrowserProfiles profiles(
      root(),
      [&](const std::vector<std::string>&) -> std::shared_ptr<platform::ProcessHandle> {
        ++attempts;
        // std::system_error built from ENOENT stands for a process that could not be started.
        if (fail) throw std::system_error(ENOENT, std::generic_category(), "cannot start");
        return fake;
      },
      fs::path());
  EXPECT_EQ(invalid_argument_text([&] { profiles.open("gemini-1"); }), "Prepare the profile first");
  EXPECT_EQ(invalid_argument_text([&] { profiles.open("gemini-7"); }), "Invalid dedicated image profile");
  EXPECT_EQ(attempts, 0);

  profiles.prepare("gemini", 1);
  EXPECT_THROW(profiles.open("gemini-1"), std::system_error);
  fail = false;
  EXPECT_TRUE(profiles.open("gemini-1")["opened"]);
  EXPECT_EQ(attempts, 2);

  // With the fake Edge deleted and its process ended, open searches for a browser again and throws
  // NotFoundError. This is checked only when no real browser exists at those system paths.
  fs::remove(edge());
  fake->alive = false;
  if (!fs::exists("/usr/bin/google-chrome") && !fs::exists("/usr/bin/microsoft-edge")) {
    EXPECT_THROW(profiles.open("gemini-1"), NotFoundError);
  }
}

TEST_F(OpenTest, StartsTheRealProgramWithEachArgumentIntact) {
  const fs::path record = temp_.path() / "arguments.txt";
  // The recorder program replaces msedge.exe. It writes its arguments one per line to the file
  // named by QUEN_MARK_RECORD_FILE, as the expected text below shows.
  fs::copy_file(QUEN_MARK_ARGUMENT_RECORDER, edge(), fs::copy_options::overwrite_existing);
  ScopedEnv record_env("QUEN_MARK_RECORD_FILE", platform::path_to_utf8(record));
  testing::write_file(temp_.path() / "worker ext" / "manifest.json", "{}");
  ScopedEnv env("QUEN_MARK_EXTENSION_DIR", (temp_.path() / "worker ext").string());
  // No launcher is given, so the platform starts a real process, and the extension comes from
  // QUEN_MARK_EXTENSION_DIR.
  BrowserProfiles profiles(root());  // the platform's process starter
  profiles.prepare("gemini", 1);
  ASSERT_TRUE(profiles.open("gemini-1")["opened"]);

  // The process runs on its own, so this polls for the record file every 10 ms, at most 1000 times
  // (10 s).
  for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // make_preferred turns separators into the native form, matching the path the process was
  // actually started with.
  const std::string expected = fs::path(edge()).make_preferred().string() + "\n--user-data-dir=" + (root() / "gemini-1").string() +
                               "\n--new-window\n--no-first-run\n--no-default-browser-check\n"
                               "--disable-background-timer-throttling\n--disable-backgrounding-occluded-windows\n"
                               "--disable-renderer-backgrounding\n"
                               "--disable-features=DisableLoadExtensionCommandLineSwitch\n"
                               "--load-extension=" + (temp_.path() / "worker ext").string() +
                               "\nhttps://gemini.google.com/app#image-gateway-profile=gemini-1\n";
  EXPECT_EQ(testing::read_file(record), expected);
}

}  // namespace
}  // namespace quen_mark
