#pragma once
// The operating-system services the gateway and the launcher need, behind one interface.
// platform_posix.cpp (Linux) or platform_windows.cpp is compiled, never both; platform_common.cpp
// (what the standard library does alike everywhere) and the pure windows_rules.cpp are compiled
// everywhere. Texts crossing this interface are UTF-8 on every platform.
//
// Thread-safety: every function may be called from any thread; none keeps state, except
// on_interrupt, which installs one process-wide handler, and keep_new_files_private, which sets the
// process's umask.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quen_mark::platform {

// A child process started without waiting for it.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  // True while the process has not ended. On POSIX the first call after the end also reaps it.
  virtual bool running() = 0;
};

// The program `name` (no extension) of the operating system's own folder, to start by that full path:
// Windows: "<system folder>\\<name>.exe" from GetSystemDirectoryW, so that a file of that name in the
// program's folder, the current folder or on PATH is never run instead. Elsewhere `name` unchanged.
std::string system_program(std::string_view name);

// Starts args[0] (looked up on PATH when it holds no slash) with args[1..] as its arguments, without a
// shell, and returns at once. The child inherits the standard streams. Throws std::system_error when
// the program cannot be started (missing, not executable), std::invalid_argument for an empty list.
std::shared_ptr<ProcessHandle> start_process(const std::vector<std::string>& args);

// The end of a child run to completion by run_process.
struct RunResult {
  int exit_code = 0;   // the exit status; 128 + signal number when a signal ended it (POSIX)
  std::string output;  // standard output and error as the child wrote them, when captured; else empty
};

// Runs args like start_process but waits for it, at most `timeout`. Its standard output and error are
// captured into RunResult::output when `capture_output`, else discarded; its standard input is empty.
// No console window is opened for it, and it inherits no other handle (Windows). When the time-out
// passes, the child is killed and std::system_error with std::errc::timed_out is thrown. Throws
// std::system_error when the start fails.
RunResult run_process(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                      bool capture_output);

// The id of the process listening on TCP `port`, or nullopt when none is found (or the search fails).
// Linux: a listener on any local address in the /proc socket tables; Windows: the listener that takes
// connections to 127.0.0.1, from the system's IPv4 table of listeners (GetExtendedTcpTable, which
// speaks no language, unlike netstat's text) by listener_owner.
std::optional<long long> port_owner_pid(int port);

// One row of the IPv4 TCP table as Windows fills it (MIB_TCPROW_OWNER_PID): the local address and
// port as stored there, in network byte order (the port in the first two bytes of its field), the
// connection state (TCP_STATE_LISTEN for a listener) and the owning process.
struct TcpTableRow {
  std::uint32_t state = 0;
  std::uint32_t local_address = 0;
  std::uint32_t local_port = 0;
  std::uint32_t owner_pid = 0;
};
inline constexpr std::uint32_t TCP_STATE_LISTEN = 2;  // MIB_TCP_STATE_LISTEN

// The process that takes a connection to 127.0.0.1:`port`, from the TCP table: a listener bound to
// 127.0.0.1 on exactly that port, else one bound to every address (0.0.0.0) on it, since a socket
// bound to the address itself is the one that gets the connection. Rows in other states, on other
// ports or other addresses do not count. nullopt when no row counts. Pure; never throws.
std::optional<long long> listener_owner(const std::vector<TcpTableRow>& rows, int port);

// The full path of the program file that process `pid` runs, or "" when it cannot be read.
std::string process_image(long long pid);

// Forcibly stops `pid` and every process it started, transitively. Best effort: true when the stop
// was issued (Windows: `taskkill /PID n /T /F` ran within 15 s), false otherwise. Never throws.
bool stop_process_tree(long long pid);

// The id of this process.
long long current_pid();

// The absolute folder holding this program's file, links resolved.
std::filesystem::path program_folder();

// Opens `address` in the user's default web browser without waiting for it (Linux: xdg-open found on
// PATH). Throws std::system_error when no opener can be started.
void open_in_browser(const std::string& address);

// Sets the console window's title. Linux: the terminal title sequence, only when stdout is a terminal.
// Failures are ignored.
void set_console_title(const std::string& title);

// Makes the console show the UTF-8 text of std::cout and std::cerr as written (Windows: written to a
// console as UTF-16, whole letters at a time, and its output code page set to UTF-8), and puts back
// the code page it found when the program ends, by returning from main, exit() or end_process_now.
// Nothing to do elsewhere. Call once, at the start, before anything is written.
void use_utf8_console();

// From now on every file and folder this process creates is its user's alone, whatever umask it was
// started with: POSIX sets the umask to 077, which covers what libraries create (SQLite's database
// and its -wal and -shm, which take the database's mode) and what later code adds, and leaves no
// moment where a new folder is wider. Existing files and folders keep their modes. Children inherit
// it (posix_spawn cannot set theirs, and a browser's files being private harms nobody). Call once at
// the start of main, before anything is created. Nothing to do on Windows, where new files inherit
// the per-user folder's access list.
void keep_new_files_private();

// Makes the C allocator hand large freed blocks back to the system at once instead of keeping them
// for reuse: every block of LARGE_BLOCK_BYTES or more gets a mapping of its own, whatever was freed
// before (glibc otherwise raises that threshold after each large free). Smaller blocks are still
// reused from the allocator's pools, and each pool keeps up to POOL_SLACK_BYTES of freed space at its
// top rather than handing it back. Call once at program start, before any thread. Nothing to do on
// Windows, whose heap already returns blocks of this size.
inline constexpr std::size_t LARGE_BLOCK_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t POOL_SLACK_BYTES = 1024 * 1024;
void return_large_blocks_to_system();

// True when `path` itself (its last component, not followed) is a symbolic link or, on Windows, a
// junction, which std::filesystem does not see there. Other reparse points on Windows (a cloud
// placeholder of OneDrive, a deduplicated file) are files and folders like any other; one whose kind
// cannot be read counts as a link. False when it is none or does not exist. Never throws.
bool is_link(const std::filesystem::path& path);

// The reparse tags that is_link counts as links: IO_REPARSE_TAG_SYMLINK and
// IO_REPARSE_TAG_MOUNT_POINT (a junction). Pure.
bool is_link_reparse_tag(std::uint32_t reparse_tag);

// Read and write for the owner only (0600). Throws std::filesystem::filesystem_error.
void set_owner_only_permissions(const std::filesystem::path& path);

// Whether this program's console window is its own and closes when the program ends, as when the
// program was started by a double click: Windows: the console serves this process alone and standard
// input is that console. False in a terminal that another program opened, without a console on
// standard input, and always elsewhere. Never throws.
bool console_window_is_own();

// The rule of console_window_is_own, from the number of processes attached to the console (0 without
// one: GetConsoleProcessList) and whether standard input is a console. Pure.
bool is_own_console(std::uint32_t console_processes, bool input_is_console);

// Prepares the TCP socket `socket` (its native handle), before it is bound, to listen on its address
// and port alone. POSIX: SO_REUSEADDR, so that a restart can bind while connections of the program
// that held the port before wait out TIME_WAIT; Linux still refuses a second listener. Windows:
// SO_EXCLUSIVEADDRUSE and not SO_REUSEADDR, which there would let another socket bind the same address
// and port beside a listening one and take some of its connections. Throws std::system_error.
void prepare_listening_socket(std::intptr_t socket);

// Calls `stop` once from a handler thread when the user interrupts the program (SIGINT/SIGTERM;
// Ctrl+C, Ctrl+Break or closing the console window on Windows). A later call replaces the callback.
// Windows ends the process as soon as the handler of a console-close event returns, so that handler
// never returns after calling `stop`: the program ends itself once serving has stopped, within the
// few seconds Windows allows.
void on_interrupt(std::function<void()> stop);

// Raises this process's soft limit on open files to its hard limit, so that many connections do not
// run a server out of descriptors early. Best effort, never throws; nothing to do on Windows.
void raise_open_file_limit();

// Ends the process at once with `status`, running no destructor and no exit handler: for a program
// whose remaining threads are stuck in work it will not wait for. Streams are not flushed here.
[[noreturn]] void end_process_now(int status);

// The value of an environment variable, nullopt when unset (an empty value is returned as "").
std::optional<std::string> environment(const std::string& name);

// The current user's home folder. Linux: HOME when set and not empty, else the password database;
// Windows: USERPROFILE, else HOMEDRIVE followed by HOMEPATH. Throws std::runtime_error when none is known.
std::filesystem::path home_folder();

// The Windows command line that hands `args` to a program unchanged when it splits its line by the
// usual rules (CommandLineToArgvW, the C runtime): args[0] only quoted when it holds blanks, every
// other argument quoted when empty or holding blanks or quotes, backslashes doubled before a quote.
// Pure; used by the Windows process starter.
std::string windows_command_line(const std::vector<std::string>& args);

// True where paths follow Windows rules (drive letters, UTF-16 names).
bool uses_windows_paths();

// The program's arguments after its own name, in UTF-8: argv itself on POSIX; on Windows the UTF-16
// command line split by CommandLineToArgvW, since argv there is in the ANSI code page and loses letters.
std::vector<std::string> program_arguments(int argc, char** argv);

// How write_file_durably names its finished file.
enum class Publish {
  replace,    // renamed over `target`, whatever was there
  exclusive,  // only when no `target` exists yet, else std::errc::file_exists; never half-written
};

// Who may open the file from its creation on.
enum class FileAccess {
  ordinary,    // the platform's defaults: 0644 less the umask; the folder's inherited access list
  owner_only,  // the current user alone: 0600; an access list granting the current user full control
};

// Writes `bytes` into `temporary` (created exclusively: never an existing file), flushes them to the
// disk, publishes the file as `target`, then makes the new name durable (POSIX: the folder is synced;
// Windows: the move is written through; a move refused because another program holds either file
// for a moment is tried again, see is_held_file_error). `temporary` must lie in `target`'s folder; it is gone
// afterwards, on success and on every failure. Throws std::filesystem::filesystem_error naming the file
// concerned, with std::errc::file_exists when Publish::exclusive finds `target` present.
void write_file_durably(const std::filesystem::path& temporary, const std::filesystem::path& target,
                        std::string_view bytes, Publish publish, FileAccess access);

// The line end of the platform's text files: "\r\n" on Windows, "\n" elsewhere.
std::string_view text_line_end();

// Opens the existing regular file `path` for reading such that it can still be removed, renamed or
// replaced while open (Windows: shared for reading, writing and deletion). Answers the system's handle
// (a descriptor on POSIX, a HANDLE's value on Windows), which the caller owns and closes. Throws
// std::system_error (std::errc::no_such_file_or_directory when it is missing).
std::intptr_t open_for_reading(const std::filesystem::path& path);

// Removes the file `path` at once even while readers have it open (those of open_for_reading: they
// go on reading what they opened), so that its folder can be removed right after. Where Windows cannot
// take the name away at once (before Windows 10 1709, or a file system without POSIX deletion), the
// file is first moved to `aside`, a free name on the same volume, and goes when its last reader closes
// it. Answers false when `path` does not exist. Throws std::filesystem::filesystem_error.
// On Windows, a file that another program holds open without sharing its deletion is waited for
// like a held move of write_file_durably.
bool remove_file(const std::filesystem::path& path, const std::filesystem::path& aside);

// How long a Windows file operation refused because another program holds the file (an antivirus,
// the search indexer, a backup tool or an image viewer, each for a moment) is tried again before its
// error is thrown: the store's write lock is held meanwhile, so every other store operation waits.
inline constexpr std::chrono::milliseconds HELD_FILE_RETRY_TIME{1000};

// Whether a Windows file operation that failed with `windows_error` may succeed shortly, once another
// program lets go of the file: ERROR_SHARING_VIOLATION and ERROR_LOCK_VIOLATION; ERROR_ACCESS_DENIED
// too, which Windows answers for a file held by some programs or being deleted, unless
// `lasting_denial` says the name is a folder or a read-only file, which waiting does not change.
// Pure.
bool is_held_file_error(std::uint32_t windows_error, bool lasting_denial);

// SHA-256 of `bytes` (Linux: OpenSSL; Windows: BCrypt).
std::array<unsigned char, 32> sha256(std::string_view bytes);

// Fills `out` with bytes from the system's cryptographic random source. Throws std::runtime_error
// when that source fails.
void fill_random(unsigned char* out, std::size_t size);

// Paths to and from UTF-8 text, whatever the platform's narrow encoding is.
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace quen_mark::platform
