// The platform layer on Windows: the W (UTF-16) APIs, with UTF-8 at this file's boundary.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "quen_mark/platform/platform.hpp"

namespace quen_mark::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds NETSTAT_TIMEOUT{10};
constexpr std::chrono::seconds TASKKILL_TIMEOUT{15};
constexpr DWORD QUERY_LIMITED_INFORMATION = 0x1000;  // PROCESS_QUERY_LIMITED_INFORMATION
constexpr DWORD IMAGE_PATH_CAPACITY = 32768;

[[noreturn]] void throw_last_error(const std::string& context) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), context);
}

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept {
    if (handle && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr,
                        nullptr);
  return result;
}

class WindowsProcess : public ProcessHandle {
 public:
  explicit WindowsProcess(UniqueHandle process) : process_(std::move(process)) {}
  // Waiting rather than comparing the exit code with STILL_ACTIVE: a process may exit with 259.
  bool running() override { return ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

 private:
  UniqueHandle process_;
};

struct Started {
  UniqueHandle process;
  UniqueHandle thread;
};

// CreateProcessW over the quoted command line; `startup` and `flags` as the caller needs them.
Started create_process(const std::vector<std::string>& args, STARTUPINFOW& startup, DWORD flags, bool inherit) {
  if (args.empty()) throw std::invalid_argument("No program to start");
  std::wstring command_line = wide(windows_command_line(args));  // CreateProcessW may write into it
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, inherit ? TRUE : FALSE, flags, nullptr,
                        nullptr, &startup, &info)) {
    throw_last_error("Cannot start " + args[0]);
  }
  return {UniqueHandle(info.hProcess), UniqueHandle(info.hThread)};
}

UniqueHandle inheritable_null(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE handle = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw_last_error("Cannot open NUL");
  return UniqueHandle(handle);
}

// Reads a pipe to its end on a detached thread that owns the read end; the future holds what was read.
// Detached, so a caller that gives up after a time-out never blocks on a descendant holding the pipe.
std::future<std::string> drain(UniqueHandle pipe) {
  std::promise<std::string> promise;
  auto future = promise.get_future();
  std::thread([pipe = std::move(pipe), promise = std::move(promise)]() mutable {
    std::string data;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(pipe.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) data.append(buffer, got);
    promise.set_value(std::move(data));
  }).detach();
  return future;
}

// The user's callback for console interrupts; the system calls the handler on a thread of its own.
std::mutex interrupt_mutex;
std::function<void()> interrupt_callback;
bool interrupt_handler_installed = false;

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  std::function<void()> callback;
  {
    std::lock_guard guard(interrupt_mutex);
    callback = interrupt_callback;
  }
  if (!callback) return FALSE;
  try {
    callback();
  } catch (...) {
  }
  return TRUE;
}

[[noreturn]] void throw_file_error(const std::string& what, const fs::path& path, DWORD error) {
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
    throw fs::filesystem_error(what, path, std::make_error_code(std::errc::file_exists));
  }
  throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(error), std::system_category()));
}

// A security descriptor from LocalAlloc, freed with the scope.
struct LocalFreer {
  void operator()(void* memory) const noexcept { ::LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

// "D:P(A;;FA;;;<user's SID>)": a protected access list, so nothing is inherited from the folder, that
// grants full control to the current user alone.
LocalMemory owner_only_descriptor(const fs::path& path) {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
    throw_file_error("cannot read the current user", path, ::GetLastError());
  }
  UniqueHandle token(raw_token);
  alignas(TOKEN_USER) unsigned char user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
  DWORD size = 0;
  wchar_t* raw_sid = nullptr;
  if (!::GetTokenInformation(token.get(), TokenUser, user, sizeof user, &size) ||
      !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &raw_sid)) {
    throw_file_error("cannot read the current user", path, ::GetLastError());
  }
  const LocalMemory sid(raw_sid);
  const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(raw_sid) + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    throw_file_error("cannot restrict", path, ::GetLastError());
  }
  return LocalMemory(descriptor);
}

// Deletes a file on scope exit unless it has been published under its own name.
class DeleteOnExit {
 public:
  explicit DeleteOnExit(fs::path path) : path_(std::move(path)) {}
  ~DeleteOnExit() {
    if (!path_.empty()) ::DeleteFileW(path_.c_str());
  }
  DeleteOnExit(const DeleteOnExit&) = delete;
  DeleteOnExit& operator=(const DeleteOnExit&) = delete;
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

void write_all(HANDLE file, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), DWORD{1} << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) throw_file_error("cannot write", path, ::GetLastError());
    bytes.remove_prefix(written);
  }
}

BCRYPT_ALG_HANDLE sha256_provider() {
  // One provider for the process: CNG algorithm handles may be shared between threads.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      throw std::runtime_error("SHA-256 is not available");
    }
    return handle;
  }();
  return provider;
}

}  // namespace

std::shared_ptr<ProcessHandle> start_process(const std::vector<std::string>& args) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  Started started = create_process(args, startup, 0, false);
  return std::make_shared<WindowsProcess>(std::move(started.process));
}

RunResult run_process(const std::vector<std::string>& args, std::chrono::milliseconds timeout, bool capture_output) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  UniqueHandle read_end;
  UniqueHandle write_end;
  if (capture_output) {
    if (!::CreatePipe(&read_raw, &write_raw, &inherit, 0)) throw_last_error("Cannot create a pipe");
    read_end.reset(read_raw);
    write_end.reset(write_raw);
    ::SetHandleInformation(read_raw, HANDLE_FLAG_INHERIT, 0);
  } else {
    write_end = inheritable_null(GENERIC_WRITE);
  }
  UniqueHandle input = inheritable_null(GENERIC_READ);

  // A job holds the child and whatever it starts, so a time-out stops them all.
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) throw_last_error("Cannot create a job object");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = write_end.get();
  startup.hStdError = write_end.get();
  Started started = create_process(args, startup, CREATE_NO_WINDOW | CREATE_SUSPENDED, true);
  ::AssignProcessToJobObject(job.get(), started.process.get());
  ::ResumeThread(started.thread.get());
  write_end.reset();  // the child's copy alone keeps the pipe open
  input.reset();

  std::future<std::string> output;
  if (capture_output) output = drain(std::move(read_end));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const DWORD wait = ::WaitForSingleObject(started.process.get(), static_cast<DWORD>(std::max<long long>(left.count(), 0)));
  const bool ended = wait == WAIT_OBJECT_0 &&
                     (!capture_output || output.wait_until(deadline) == std::future_status::ready);
  if (!ended) {
    ::TerminateJobObject(job.get(), 1);
    ::WaitForSingleObject(started.process.get(), INFINITE);
    throw std::system_error(std::make_error_code(std::errc::timed_out), "Child process timed out");
  }
  RunResult result;
  DWORD exit_code = 0;
  ::GetExitCodeProcess(started.process.get(), &exit_code);
  result.exit_code = static_cast<int>(exit_code);
  if (capture_output) result.output = output.get();
  return result;
}

std::optional<long long> port_owner_pid(int port) {
  try {
    return parse_netstat_owner(run_process({"netstat", "-ano", "-p", "TCP"}, NETSTAT_TIMEOUT, true).output, port);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string process_image(long long pid) {
  if (pid < 0 || pid > 0xFFFFFFFFLL) return "";
  UniqueHandle process(::OpenProcess(QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) return "";
  std::wstring buffer(IMAGE_PATH_CAPACITY, L'\0');
  DWORD size = IMAGE_PATH_CAPACITY;
  if (!::QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size)) return "";
  buffer.resize(size);
  return narrow(buffer);
}

bool stop_process_tree(long long pid) {
  if (pid <= 0 || pid == current_pid()) return false;
  try {
    run_process({"taskkill", "/PID", std::to_string(pid), "/T", "/F"}, TASKKILL_TIMEOUT, false);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

long long current_pid() { return static_cast<long long>(::GetCurrentProcessId()); }

fs::path program_folder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) throw_last_error("Cannot read the program's path");
    if (size < buffer.size()) {
      buffer.resize(size);
      break;
    }
    buffer.resize(buffer.size() * 2);  // truncated
  }
  return fs::weakly_canonical(fs::path(buffer)).parent_path();
}

void open_in_browser(const std::string& address) {
  const std::wstring target = wide(address);
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) throw std::system_error(static_cast<int>(result), std::system_category(), "Cannot open " + address);
}

// SetConsoleTitleW is what the interpreter's `title` command calls; a child `cmd /c title` without a
// window of its own would title a console of its own instead of ours.
void set_console_title(const std::string& title) { ::SetConsoleTitleW(wide(title).c_str()); }

void use_utf8_console() { ::SetConsoleOutputCP(CP_UTF8); }

void return_large_blocks_to_system() {}

void set_owner_only_permissions(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

void on_interrupt(std::function<void()> stop) {
  std::lock_guard guard(interrupt_mutex);
  interrupt_callback = std::move(stop);
  if (!interrupt_handler_installed) interrupt_handler_installed = ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

// Sockets are not limited by a per-process descriptor count here.
void raise_open_file_limit() {}

void end_process_now(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  std::abort();  // not reached: TerminateProcess does not return for the current process
}

std::optional<std::string> environment(const std::string& name) {
  const wchar_t* value = ::_wgetenv(wide(name).c_str());
  if (!value) return std::nullopt;
  return narrow(value);
}

fs::path home_folder() {
  const std::optional<std::string> profile = environment("USERPROFILE");
  if (profile && !profile->empty()) return path_from_utf8(*profile);
  const std::optional<std::string> drive = environment("HOMEDRIVE");
  const std::optional<std::string> folder = environment("HOMEPATH");
  if (folder && !folder->empty()) return path_from_utf8(drive.value_or("") + *folder);
  throw std::runtime_error("Could not determine home directory");
}

bool uses_windows_paths() { return true; }

std::vector<std::string> program_arguments(int, char**) {
  int count = 0;
  wchar_t** wide_args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide_args) throw_last_error("Cannot read the command line");
  const LocalMemory owned(wide_args);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide_args[i]));
  return args;
}

void write_file_durably(const fs::path& temporary, const fs::path& target, std::string_view bytes, Publish publish,
                        FileAccess access) {
  LocalMemory descriptor;
  if (access == FileAccess::owner_only) descriptor = owner_only_descriptor(temporary);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  UniqueHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) throw_file_error("cannot create", temporary, ::GetLastError());
  DeleteOnExit cleanup(temporary);
  write_all(file.get(), bytes, temporary);
  if (!::FlushFileBuffers(file.get())) throw_file_error("cannot sync", temporary, ::GetLastError());
  if (!::CloseHandle(file.release())) throw_file_error("cannot close", temporary, ::GetLastError());
  // Without MOVEFILE_REPLACE_EXISTING the move refuses an existing name: the exclusive creation.
  // Write-through returns once the new name is on the disk; there is no folder to sync.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (publish == Publish::replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!::MoveFileExW(temporary.c_str(), target.c_str(), flags)) {
    throw_file_error(publish == Publish::replace ? "cannot replace" : "cannot create", target, ::GetLastError());
  }
  cleanup.release();
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> hash{};
  BCRYPT_HASH_HANDLE state = nullptr;
  bool done = BCRYPT_SUCCESS(::BCryptCreateHash(sha256_provider(), &state, nullptr, 0, nullptr, 0, 0));
  // BCryptHashData takes at most 4 GiB at a time.
  while (done && !bytes.empty()) {
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), ULONG{1} << 30));
    done = BCRYPT_SUCCESS(
        ::BCryptHashData(state, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0));
    bytes.remove_prefix(chunk);
  }
  done = done && BCRYPT_SUCCESS(::BCryptFinishHash(state, hash.data(), static_cast<ULONG>(hash.size()), 0));
  if (state) ::BCryptDestroyHash(state);
  if (!done) throw std::runtime_error("SHA-256 failed");
  return hash;
}

void fill_random(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(size, ULONG{1} << 30));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      throw std::runtime_error("The system's random source failed");
    }
    out += chunk;
    size -= chunk;
  }
}

}  // namespace quen_mark::platform
