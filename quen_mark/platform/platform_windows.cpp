// The platform layer on Windows: the W (UTF-16) APIs, with UTF-8 at this file's boundary.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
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

}  // namespace quen_mark::platform
