// The platform layer on Windows: the W (UTF-16) APIs, with UTF-8 at this file's boundary.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>  // before windows.h, and for the listening socket's option
#include <windows.h>
#include <bcrypt.h>
#include <iphlpapi.h>
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <system_error>
#include <thread>
#include <utility>

#include "quen_mark/platform/platform.hpp"

namespace quen_mark::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds TASKKILL_TIMEOUT{15};
constexpr DWORD QUERY_LIMITED_INFORMATION = 0x1000;  // PROCESS_QUERY_LIMITED_INFORMATION
constexpr DWORD IMAGE_PATH_CAPACITY = 32768;
// FileDispositionInfoEx (Windows 10 1709 and later), which MinGW's headers leave out.
constexpr auto DISPOSITION_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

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

// The handles a child may inherit, and only those: other threads may hold inheritable handles of
// their own (another child's pipe) at the same moment, and a child must not keep them open.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) throw_last_error("Cannot prepare a child process");
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      const DWORD error = ::GetLastError();
      ::DeleteProcThreadAttributeList(list_);
      throw std::system_error(static_cast<int>(error), std::system_category(), "Cannot prepare a child process");
    }
  }
  ~InheritedHandles() { ::DeleteProcThreadAttributeList(list_); }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // the attribute list points into it
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// CreateProcessW over the quoted command line; `startup` and `flags` as the caller needs them. The
// child inherits exactly `inherited` (each inheritable), or nothing when it is empty.
Started create_process(const std::vector<std::string>& args, STARTUPINFOW startup, DWORD flags,
                       const std::vector<HANDLE>& inherited = {}) {
  if (args.empty()) throw std::invalid_argument("No program to start");
  std::wstring command_line = wide(windows_command_line(args));  // CreateProcessW may write into it
  PROCESS_INFORMATION info{};
  STARTUPINFOEXW extended{};
  extended.StartupInfo = startup;
  std::optional<InheritedHandles> handle_list;
  if (!inherited.empty()) {
    std::vector<HANDLE> unique = inherited;  // one entry per handle
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    handle_list.emplace(std::move(unique));
    extended.StartupInfo.cb = sizeof extended;
    extended.lpAttributeList = handle_list->list();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE, flags,
                        nullptr, nullptr, &extended.StartupInfo, &info)) {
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
  // Windows ends the process as soon as this returns from a close event, cutting off the requests the
  // stop gives their grace to. Waiting here lets the program end itself with its own status once
  // serving has stopped; its exit ends this thread. Windows still ends it after its own few seconds.
  if (event == CTRL_CLOSE_EVENT) ::Sleep(INFINITE);
  return TRUE;
}

// Writes the UTF-8 text of a standard stream to a console as UTF-16 (WriteConsoleW), whole letters
// at a time. The C runtime would hand the console its bytes one at a time, or convert them from the
// ANSI code page (Wine), and a letter of several bytes would show as several wrong ones.
class ConsoleText : public std::streambuf {
 public:
  explicit ConsoleText(HANDLE console) : console_(console) { setp(buffer_, buffer_ + sizeof buffer_); }

 protected:
  int_type overflow(int_type c) override {
    if (!write_out(false)) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return write_out(true) ? 0 : -1; }

 private:
  // The length of the buffered text without an unfinished letter at its end.
  static std::size_t whole_letters(const char* text, std::size_t size) {
    for (std::size_t back = 1; back <= std::min<std::size_t>(size, 4); ++back) {
      const auto byte = static_cast<unsigned char>(text[size - back]);
      if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      return length > back ? size - back : size;
    }
    return size;
  }

  // Writes what is buffered; an unfinished last letter stays for the next write unless `all`.
  bool write_out(bool all) {
    const auto size = static_cast<std::size_t>(pptr() - pbase());
    const std::size_t ready = all ? size : whole_letters(pbase(), size);
    bool written = true;
    if (ready > 0) {
      const std::wstring text = wide(std::string_view(pbase(), ready));
      DWORD count = 0;
      written = ::WriteConsoleW(console_, text.data(), static_cast<DWORD>(text.size()), &count, nullptr);
    }
    std::memmove(buffer_, buffer_ + ready, size - ready);
    setp(buffer_, buffer_ + sizeof buffer_);
    pbump(static_cast<int>(size - ready));
    return written;
  }

  HANDLE console_;
  char buffer_[4096];
};

// The console output code page found before use_utf8_console switched it; 0 when there is none.
std::atomic<UINT> found_output_code_page{0};

void put_back_console() {
  if (const UINT found = found_output_code_page.exchange(0)) ::SetConsoleOutputCP(found);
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

// The waits between tries of a held file: short at first, since most holds last milliseconds.
constexpr std::chrono::milliseconds FIRST_HELD_FILE_WAIT{10};
constexpr std::chrono::milliseconds LONGEST_HELD_FILE_WAIT{200};

// A folder or a read-only file: an access denial on it is not another program's passing hold.
bool denies_access_lastingly(const fs::path& name) {
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0;
}

// Runs `attempt`, a file operation on `name` answering whether it succeeded, again while another
// program holds the file for a moment, for at most HELD_FILE_RETRY_TIME. Answers the last attempt's
// result; after a failure, the thread's last error is that attempt's.
template <typename Attempt>
bool retry_while_held(const fs::path& name, Attempt attempt) {
  const auto deadline = std::chrono::steady_clock::now() + HELD_FILE_RETRY_TIME;
  std::chrono::steady_clock::duration wait = FIRST_HELD_FILE_WAIT;
  while (!attempt()) {
    const DWORD error = ::GetLastError();
    const auto left = deadline - std::chrono::steady_clock::now();
    const bool lasting = error == ERROR_ACCESS_DENIED && denies_access_lastingly(name);
    if (left <= left.zero() || !is_held_file_error(error, lasting)) {
      ::SetLastError(error);
      return false;
    }
    std::this_thread::sleep_for(std::min(wait, left));
    wait = std::min<std::chrono::steady_clock::duration>(wait * 2, LONGEST_HELD_FILE_WAIT);
  }
  return true;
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

std::string system_program(std::string_view name) {
  wchar_t folder[MAX_PATH + 1];
  const UINT size = ::GetSystemDirectoryW(folder, MAX_PATH + 1);
  if (size == 0 || size > MAX_PATH) throw_last_error("Cannot find the system folder");
  return narrow(std::wstring_view(folder, size)) + "\\" + std::string(name) + ".exe";
}

std::shared_ptr<ProcessHandle> start_process(const std::vector<std::string>& args) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  Started started = create_process(args, startup, 0);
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
  Started started =
      create_process(args, startup, CREATE_NO_WINDOW | CREATE_SUSPENDED, {input.get(), write_end.get()});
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
  // The table may grow between the call that sizes it and the one that fills it.
  std::vector<unsigned char> buffer;
  ULONG size = 0;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 5 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size + size / 4);
    size = static_cast<ULONG>(buffer.size());
    result = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                   TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (result != NO_ERROR || buffer.empty()) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  std::vector<TcpTableRow> rows;
  rows.reserve(table->dwNumEntries);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    rows.push_back({row.dwState, row.dwLocalAddr, row.dwLocalPort, row.dwOwningPid});
  }
  return listener_owner(rows, port);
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
    run_process({system_program("taskkill"), "/PID", std::to_string(pid), "/T", "/F"}, TASKKILL_TIMEOUT, false);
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

// The shell may hand the address to handlers that need COM, apartment-threaded, on the calling thread;
// and without SEE_MASK_NOASYNC it may still be handing it over on a thread of its own when a launcher
// that exits right after ends the process.
void open_in_browser(const std::string& address) {
  const std::wstring target = wide(address);
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = target.c_str();
  info.nShow = SW_SHOWNORMAL;
  const bool opened = ::ShellExecuteExW(&info);
  const DWORD error = opened ? 0 : ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();  // not when the thread already had another kind of apartment
  // The address is left out of the message: the dashboard's carries the keys.
  if (!opened) throw std::system_error(static_cast<int>(error), std::system_category(), "Cannot open the default browser");
}

// SetConsoleTitleW is what the interpreter's `title` command calls; a child `cmd /c title` without a
// window of its own would title a console of its own instead of ours.
void set_console_title(const std::string& title) { ::SetConsoleTitleW(wide(title).c_str()); }

void use_utf8_console() {
  const UINT found = ::GetConsoleOutputCP();  // 0 without a console
  if (found == 0) return;
  // Never destroyed: the streams are flushed once more after every static object has gone.
  for (auto [stream, handle] : {std::pair{&std::cout, STD_OUTPUT_HANDLE}, std::pair{&std::cerr, STD_ERROR_HANDLE}}) {
    const HANDLE console = ::GetStdHandle(handle);
    DWORD mode = 0;
    if (!::GetConsoleMode(console, &mode)) continue;  // redirected: the bytes go out unchanged
    stream->flush();
    stream->rdbuf(new ConsoleText(console));
  }
  if (found == CP_UTF8) return;
  static std::once_flag put_back_at_exit;
  std::call_once(put_back_at_exit, [] { std::atexit(put_back_console); });
  if (::SetConsoleOutputCP(CP_UTF8)) found_output_code_page = found;
}

void return_large_blocks_to_system() {}

void keep_new_files_private() {}

bool is_link(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  // The reparse point itself is opened: its tag is read without following it or fetching a cloud
  // file's content. A kind that cannot be read is taken for a link, the careful side.
  const UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (file.get() == INVALID_HANDLE_VALUE ||
      !::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &info, sizeof info)) {
    return true;
  }
  return is_link_reparse_tag(info.ReparseTag);
}

bool console_window_is_own() {
  DWORD processes[2];
  const DWORD attached = ::GetConsoleProcessList(processes, 2);  // the whole count, also past the buffer
  DWORD mode = 0;
  return is_own_console(attached, ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0);
}

void on_interrupt(std::function<void()> stop) {
  std::lock_guard guard(interrupt_mutex);
  interrupt_callback = std::move(stop);
  if (!interrupt_handler_installed) interrupt_handler_installed = ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void prepare_listening_socket(std::intptr_t socket) {
  const BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0) {
    throw std::system_error(::WSAGetLastError(), std::system_category(), "Cannot reserve the port");
  }
}

// Sockets are not limited by a per-process descriptor count here.
void raise_open_file_limit() {}

void end_process_now(int status) {
  put_back_console();
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  std::abort();  // not reached: TerminateProcess does not return for the current process
}

// From the process's own environment block, in UTF-16: the C runtime's copy behind _wgetenv is made
// from the ANSI one when main is narrow, and loses every letter outside the ANSI code page wherever
// the manifest's UTF-8 code page is not honoured (Windows 10 before 1903).
std::optional<std::string> environment(const std::string& name) {
  const std::wstring wide_name = wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);  // an empty value answers 0 without setting an error
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (size < value.size()) {
      value.resize(size);
      return narrow(value);
    }
    value.resize(size);  // too small: `size` is the length needed, the terminator included
  }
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
  if (!retry_while_held(target, [&] { return ::MoveFileExW(temporary.c_str(), target.c_str(), flags) != 0; })) {
    throw_file_error(publish == Publish::replace ? "cannot replace" : "cannot create", target, ::GetLastError());
  }
  cleanup.release();
}

std::string_view text_line_end() { return "\r\n"; }

std::intptr_t open_for_reading(const fs::path& path) {
  const std::string name = path_to_utf8(path);
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "Cannot open " + name);
    }
    throw std::system_error(static_cast<int>(error), std::system_category(), "Cannot open " + name);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) throw_last_error("Cannot open " + name);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "Not a regular file: " + name);
  }
  return reinterpret_cast<std::intptr_t>(file.release());
}

bool remove_file(const fs::path& path, const fs::path& aside) {
  UniqueHandle file;
  retry_while_held(path, [&] {
    file.reset(::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return file.get() != INVALID_HANDLE_VALUE;
  });
  if (file.get() == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    throw_file_error("cannot remove", path, error);
  }
  // POSIX semantics: the name goes now, the readers keep the file until they close it.
  FILE_DISPOSITION_INFO_EX at_once{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
  if (::SetFileInformationByHandle(file.get(), DISPOSITION_INFO_EX, &at_once, sizeof at_once)) return true;
  // Otherwise a file marked for deletion keeps its name, and with it its folder, until the last reader
  // closes it: the name is moved aside first. When even that fails the name stays until then.
  ::MoveFileExW(path.c_str(), aside.c_str(), 0);
  FILE_DISPOSITION_INFO on_close{TRUE};
  if (!::SetFileInformationByHandle(file.get(), FileDispositionInfo, &on_close, sizeof on_close)) {
    throw_file_error("cannot remove", path, ::GetLastError());
  }
  return true;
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
