// The host compiler for translated kernels: a private directory of this process, a fixed
// argument vector started without a shell, under limits, a cache keyed by the SHA-256 of the
// compiled unit, and dlopen.

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "DeepLearning/Implementation/CudaKernels/CudaKernelRuntime.h"
#include "DeepLearning/Implementation/Device/HostWait.h"
#include "DeepLearning/Implementation/CudaKernels/CudaKernelTranslator.h"
#include "DeepLearning/Implementation/Expression/Outputs.h"

namespace KavoImplementation {

namespace {

// Compilers looked for, in order; the path is ours, so no user text reaches the argument vector.
const char *const kCompilers[] = {"/usr/bin/g++", "/usr/bin/c++", "/usr/local/bin/g++", "/usr/bin/clang++"};
// Device code reaches only the prelude: no system include path, no standard library, no C++
// runtime (exceptions, RTTI, guarded statics).
const char *const kLanguageFlags[] = {"-std=c++17", "-nostdinc", "-nostdinc++", "-w", "-fmax-errors=10"};
// Used only by the second compiler run. With -fvisibility=hidden the entry points looked up by
// dlsym must be marked visible in the unit itself, and -nostdlib drops the default libraries, so
// whatever a kernel may link to has to be named in kLibraries.
const char *const kCodeFlags[] = {"-O2", "-fPIC", "-shared", "-fvisibility=hidden", "-fno-exceptions", "-fno-rtti",
                                  "-fno-threadsafe-statics", "-fno-stack-protector", "-nostdlib"};
// Linked after the object: the math library (resolved from the process) and the compiler's own
// arithmetic helpers (static).
const char *const kLibraries[] = {"-lm", "-lgcc"};
// Compared with the DT_NEEDED entries of the compiled kernel as whole strings. The static libgcc
// leaves no such entry, so it needs no place here.
const std::set<std::string> kAllowedLibraries = {"libm.so.6"};
// Added to the language flags, so it reaches both compiler runs and the cache key.
constexpr const char *kBoundsCheckDefine = "-DKAVO_BOUNDS_CHECK=1";
// The process id and "-XXXXXX" follow this prefix. removeIfStale parses the id directly behind it,
// so the two name formats must change together.
constexpr const char *kDirectoryPrefix = "kavo-cuda-kernels-";
// Upper bound of the compiler output quoted in an error message; readDiagnostics reads about four
// times as much before it trims.
constexpr size_t kDiagnosticCharacters = 6000;

// Throws std::runtime_error, so it may be used in the calling process but not between fork and
// exec, where the supervisor reports by exit status instead.
[[noreturn]] void fail(const std::string &kernelName, const std::string &what) {
    throw std::runtime_error("CudaKernelExpression '" + kernelName + "': " + what);
}

// Returns the first candidate that is an executable regular file, or an empty string. stat follows
// links, so a g++ that is a symlink to a versioned binary counts.
std::string findCompiler() {
    for (const char *path : kCompilers) {
        struct stat info;
        if (stat(path, &info) == 0 && S_ISREG(info.st_mode) && access(path, X_OK) == 0)
            return path;
    }
    return "";
}

// Callers fill info without following links, so a symlink that points to a directory does not
// pass.
bool isDirectoryOfThisUser(const struct stat &info) { return S_ISDIR(info.st_mode) && info.st_uid == geteuid(); }

// Removes the directory `name` of `root` if the process that made it is gone: its lock file is
// no longer locked (a directory without one names its process's id, which no longer runs).
void removeIfStale(int root, const char *name) {
    // AT_SYMLINK_NOFOLLOW here and O_NOFOLLOW below keep a link with a matching name from leading
    // the removal to some other directory.
    struct stat info;
    if (fstatat(root, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !isDirectoryOfThisUser(info))
        return;
    int directory = openat(root, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0)
        return;
    bool stale = false;
    int lock = openat(directory, ".lock", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (lock >= 0) {
        // The owner holds this lock while it lives and the kernel drops it when the process ends,
        // so getting it means that the owner is gone. LOCK_NB makes a live owner's lock fail at
        // once instead of waiting for it.
        stale = flock(lock, LOCK_EX | LOCK_NB) == 0;
    } else {
        // For "kavo-cuda-kernels-4711-Ab12Cd" atol starts behind the prefix, stops at the next
        // dash and gives 4711. Signal 0 only tests for existence: ESRCH means no such process,
        // while EPERM means that it runs under another user and the directory must stay. Ids of 0
        // or less are excluded because kill would address process groups.
        long pid = std::atol(name + std::strlen(kDirectoryPrefix));
        stale = pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    }
    if (stale) {
        // fdopendir takes over the descriptor it is given and closedir closes it, hence the dup:
        // directory is still needed by fstatat and unlinkat.
        if (DIR *entries = fdopendir(dup(directory))) {
            while (struct dirent *entry = readdir(entries)) {
                struct stat file;
                if (fstatat(directory, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(file.st_mode))
                    unlinkat(directory, entry->d_name, 0);
            }
            closedir(entries);
        }
        // Succeeds only on an empty directory. Subdirectories are skipped above, so a directory
        // that contains one stays in place.
        unlinkat(root, name, AT_REMOVEDIR);
    }
    // Closing releases the lock, so it comes after the removal: until then another process that
    // tries the same lock finds it taken and leaves the directory alone.
    if (lock >= 0)
        close(lock);
    close(directory);
}

void removeStaleDirectories(const std::string &root) {
    int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return;
    // Names are gathered before anything is removed, so the listing is not changed while readdir
    // walks it.
    std::vector<std::string> candidates;
    if (DIR *entries = fdopendir(dup(rootFd))) {
        while (struct dirent *entry = readdir(entries))
            if (std::strncmp(entry->d_name, kDirectoryPrefix, std::strlen(kDirectoryPrefix)) == 0)
                candidates.emplace_back(entry->d_name);
        closedir(entries);
    }
    for (const std::string &name : candidates)
        removeIfStale(rootFd, name.c_str());
    close(rootFd);
}

// This process's private directory (0700), named after the process and held locked for its life;
// removed at exit, and by a later process when this one died without removing it. Files in it are
// unlinked once loaded.
class PrivateDirectory {
   public:
    // A forked child inherits this object, and the owner check keeps its exit from deleting the
    // parent's directory. The lock file goes first because rmdir needs an empty directory. It is
    // unlinked before the lock is released: a process that looks in between finds no lock file and
    // falls back to the process id, which still runs.
    ~PrivateDirectory() {
        if (_path.empty() || getpid() != _owner)
            return;
        unlink((_path + "/.lock").c_str());
        close(_lock);
        rmdir(_path.c_str());
    }
    // Creates the directory on first use and returns the same path afterwards. The members are set
    // only once every step has succeeded, so after a failure the next call starts again. There is
    // no locking here; the caller holds gCompileMutex.
    const std::string &path(const std::string &kernelName) {
        if (!_path.empty())
            return _path;
        // A relative or unset TMPDIR, or one that is not an existing directory, falls back to
        // /tmp.
        const char *base = std::getenv("TMPDIR");
        std::string root = base && base[0] == '/' ? base : "/tmp";
        struct stat info;
        if (stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            root = "/tmp";
        // Runs before this process has a directory of its own, so the sweep cannot meet it.
        removeStaleDirectories(root);
        std::string pattern = root + "/" + kDirectoryPrefix + std::to_string(getpid()) + "-XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
        // copy of the pattern.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr)
            fail(kernelName, std::string("cannot create a private directory for compiling kernels: ") + std::strerror(errno));
        std::string made(buffer.data());
        struct stat check;
        // Confirms what was really created: a directory and not a link, owned by this user, with
        // exactly mode 0700. A umask that strips owner bits would be caught here too.
        if (lstat(made.c_str(), &check) != 0 || !S_ISDIR(check.st_mode) || check.st_uid != geteuid() ||
            (check.st_mode & 0777) != 0700)
            fail(kernelName, "the private directory for compiling kernels is not a 0700 directory of this user.");
        // An flock lasts until every copy of its descriptor is closed. O_CLOEXEC keeps the
        // compiler from carrying a copy past exec.
        int lock = open((made + "/.lock").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
            if (lock >= 0)
                close(lock);
            rmdir(made.c_str());
            fail(kernelName, std::string("cannot lock the private directory for compiling kernels: ") + std::strerror(errno));
        }
        // The descriptor stays open on purpose: closing it would release the lock and make the
        // directory look stale to other processes.
        _lock = lock;
        _owner = getpid();
        _path = made;
        return _path;
    }

   private:
    std::string _path;
    int _lock = -1;
    // The process that created the directory, compared in the destructor to recognise a forked
    // child.
    pid_t _owner = 0;
};

// Creates the file anew with mode 0600 and never writes into an existing one: if the name is
// taken, it is unlinked and creation is tried once more. Empty contents still create an empty
// file, which the compile log relies on.
void writePrivateFile(const std::string &kernelName, const std::string &path, const std::string &contents) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST && unlink(path.c_str()) == 0)
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        fail(kernelName, "cannot write the translated kernel: " + std::string(std::strerror(errno)));
    size_t written = 0;
    // write may take fewer bytes than offered. If it takes 4096 of 10000, the next round offers
    // the remaining 5904 from offset 4096; EINTR repeats the same offer.
    while (written < contents.size()) {
        ssize_t result = write(fd, contents.data() + written, contents.size() - written);
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0) {
            close(fd);
            fail(kernelName, "cannot write the translated kernel: " + std::string(std::strerror(errno)));
        }
        written += static_cast<size_t>(result);
    }
    close(fd);
}

// Returns an empty string when the log cannot be opened, so the caller's error message then simply
// ends without details.
std::string readDiagnostics(const std::string &path, const std::string &directory) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string text;
    char buffer[4096];
    ssize_t n;
    // The size is tested before each read, so the text stops growing once it has 24000 characters
    // and can pass that by less than one buffer.
    while (text.size() < 4 * kDiagnosticCharacters && (n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    // Diagnostics name the kernel's own label; the directory is not the user's business.
    for (size_t at; (at = text.find(directory + "/")) != std::string::npos;)
        text.erase(at, directory.size() + 1);
    // Trimming follows the removal of the directory, so the 6000 characters are counted on the
    // text the user sees. The marker is added on top of them.
    if (text.size() > kDiagnosticCharacters)
        text = text.substr(0, kDiagnosticCharacters) + "\n[...]";
    return text;
}

// What one run of the host compiler may take; KAVO_KERNEL_COMPILE_MEMORY_MB,
// KAVO_KERNEL_COMPILE_TIMEOUT_S and KAVO_KERNEL_COMPILE_OUTPUT_MB override the defaults.
struct CompileLimits {
    uint64_t memoryMiB = 2048;  // address space of each compiler process
    uint64_t seconds = 120;     // wall-clock time of each run, and CPU time of each process
    uint64_t outputMiB = 64;    // each file it writes (the preprocessed unit, objects, diagnostics)
};

// Reads the environment anew for each compiler run. An unset or empty variable keeps the default,
// and a malformed one fails the compile rather than being ignored.
CompileLimits compileLimits(const std::string &kernelName) {
    CompileLimits limits;
    auto read = [&](const char *name, uint64_t &value) {
        const char *text = std::getenv(name);
        if (text == nullptr || text[0] == '\0')
            return;
        char *end = nullptr;
        // strtoull reports overflow through errno and does not clear it on success, so it must be
        // zero beforehand.
        errno = 0;
        unsigned long long parsed = std::strtoull(text, &end, 10);
        // end == text catches input without digits and *end catches a tail such as "12x". The
        // minus sign is tested separately because strtoull accepts "-1" and wraps it to a huge
        // value. The upper bound of 2^30 keeps the later conversion from MiB to bytes within 64
        // bits: 2^30 << 20 is 2^50.
        if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || parsed == 0 || parsed > (1ull << 30))
            fail(kernelName, std::string(name) + " must be a whole number from 1 to 1073741824, not '" + text + "'.");
        value = parsed;
    };
    read("KAVO_KERNEL_COMPILE_MEMORY_MB", limits.memoryMiB);
    read("KAVO_KERNEL_COMPILE_TIMEOUT_S", limits.seconds);
    read("KAVO_KERNEL_COMPILE_OUTPUT_MB", limits.outputMiB);
    return limits;
}

// The compiler runs under a supervisor, a child of the thread that compiles, in a process group
// of its own: the supervisor dies with that thread (PR_SET_PDEATHSIG) and then kills the group, so
// no compiler outlives the process that started it. Both run only async-signal-safe calls
// between fork and exec. Exit statuses of the supervisor: the compiler's, or these.
constexpr int kSupervisorCannotStart = 126;
// Reported when the compiler ended by a signal and so has no exit status of its own; runCompiler
// then explains it by the limits.
constexpr int kSupervisorCompilerSignalled = 125;

// Runs in the forked child and never returns. The caller builds the argument and environment
// arrays before the fork, because allocating memory here would not be async-signal-safe. One child
// becomes the compiler, while this process waits for its end or for the death of the parent.
[[noreturn]] void superviseCompiler(pid_t parent, const char *compiler, char *const *argv, char *const *envp, const char *log,
                                    const CompileLimits &limits) {
    // Makes this process the leader of a new group whose id is its own pid, which is what lets
    // runCompiler reach everything with kill(-pid).
    setpgid(0, 0);
    // Both signals must be blocked to be collected by sigwaitinfo. An unblocked SIGUSR1 would end
    // the supervisor by default, leaving the compiler running.
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGUSR1);
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGUSR1);
    // The death signal covers only a parent that dies after prctl. If it died earlier, this
    // process already has another parent, and the comparison notices it.
    if (getppid() != parent)
        _exit(kSupervisorCannotStart);
    // Converts MiB to bytes: the default 2048 becomes 2147483648. Limits set here are inherited
    // through fork and exec, and each process counts against them separately.
    const rlim_t memory = static_cast<rlim_t>(limits.memoryMiB) << 20, output = static_cast<rlim_t>(limits.outputMiB) << 20;
    const rlim_t seconds = static_cast<rlim_t>(limits.seconds);
    struct rlimit limit;
    limit = {memory, memory};
    setrlimit(RLIMIT_AS, &limit);
    limit = {output, output};
    setrlimit(RLIMIT_FSIZE, &limit);
    // At the soft limit the process gets SIGXCPU, which the compiler can report; five CPU seconds
    // later the hard limit kills it.
    limit = {seconds, seconds + 5};
    setrlimit(RLIMIT_CPU, &limit);
    // No core dump, even when a limit ends the compiler by a signal.
    limit = {0, 0};
    setrlimit(RLIMIT_CORE, &limit);
    // _Fork is used rather than fork because it runs no pthread_atfork handlers and is
    // async-signal-safe.
    pid_t child = _Fork();
    if (child < 0)
        _exit(kSupervisorCannotStart);
    if (child == 0) {
        // Ignored signals stay ignored across exec, so each one goes back to its default. SIGKILL
        // and SIGSTOP cannot be changed and are skipped.
        for (int signal = 1; signal < NSIG; ++signal)
            if (signal != SIGKILL && signal != SIGSTOP) {
                struct sigaction fallback {};
                fallback.sa_handler = SIG_DFL;
                sigaction(signal, &fallback, nullptr);
            }
        // The signal mask also survives exec, and runCompiler forked with everything blocked.
        // Without this the compiler would start deaf to SIGXCPU and SIGXFSZ.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // There is no O_CREAT, so the log must already exist. O_TRUNC lets the second run start
        // with an empty log. The copies made by dup2 lack the close-on-exec flag and so stay open
        // in the compiler.
        int out = open(log, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(kSupervisorCannotStart);
        // Returns only on failure, so reaching the next line means that the compiler did not
        // start.
        execve(compiler, argv, envp);
        _exit(kSupervisorCannotStart);
    }
    for (;;) {
        siginfo_t info;
        int signal = sigwaitinfo(&watched, &info);
        // Someone else may send SIGUSR1 as well. Only a changed parent id proves that the parent
        // is gone; otherwise the wait goes on.
        if (signal == SIGUSR1 && getppid() != parent)
            kill(0, SIGKILL);  // the group: this supervisor, the compiler and whatever it runs
        if (signal != SIGCHLD)
            continue;
        int status = 0;
        // SIGCHLD also arrives when a child merely stops. WNOHANG returns 0 in that case, and the
        // loop waits for the next signal.
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done != child)
            continue;
        if (WIFEXITED(status))
            _exit(WEXITSTATUS(status));
        _exit(kSupervisorCompilerSignalled);
    }
}

// Whether the diagnostics say a limit stopped the compiler.
bool logMentions(const std::string &log, const char *text) {
    // An unreadable log counts as no mention, and the search covers roughly the first MiB.
    int fd = open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string contents;
    char buffer[4096];
    ssize_t n;
    while (contents.size() < (size_t(1) << 20) && (n = read(fd, buffer, sizeof buffer)) > 0)
        contents.append(buffer, static_cast<size_t>(n));
    close(fd);
    return contents.find(text) != std::string::npos;
}

// Runs the compiler to completion; returns its exit status. Fails when a limit stopped it, and
// when a Ctrl-C reached a wait of this thread (the compiler is killed at once).
int runCompiler(const std::string &kernelName, const std::string &compiler, const std::string &directory,
                std::vector<std::string> arguments, const std::string &log) {
    const CompileLimits limits = compileLimits(kernelName);
    // By convention the first entry of argv is the program itself.
    arguments.insert(arguments.begin(), compiler);
    std::vector<char *> argv;
    // argv points into the strings of arguments, and envp below into those of environment, so
    // neither vector may change from here until the fork.
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The environment is built from scratch instead of inherited. LC_ALL=C keeps the messages in
    // the English that logMentions searches for, and TMPDIR puts the compiler's temporary files
    // into the private directory.
    std::vector<std::string> environment{"PATH=/usr/bin:/bin", "LC_ALL=C", "TMPDIR=" + directory};
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Signals stay blocked across the fork, so no handler of this process runs in the child.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t parent = getpid();
    const pid_t pid = _Fork();
    if (pid == 0)
        superviseCompiler(parent, compiler.c_str(), argv.data(), envp.data(), log.c_str(), limits);
    // Saved at once, since later calls may overwrite errno before the message is built.
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        fail(kernelName, "cannot start the host compiler " + compiler + ": " + std::strerror(forkError));
    setpgid(pid, pid);  // also done by the child; whichever runs first

    int status = 0;
    // The negative pid addresses the whole group: supervisor, compiler and its helpers. The wait
    // afterwards collects the supervisor so that it does not remain as a zombie.
    auto reap = [&] {
        kill(-pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    };
    // steady_clock is unaffected by changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.seconds);
    bool timedOut = false, interrupted = false;
    // Returns true once the supervisor has been collected, whether it finished or was killed, and
    // false when the slice ends with the compiler still running. The two flags tell the cases
    // apart afterwards.
    auto waitSlice = [&](std::chrono::milliseconds slice) {
        const auto sliceEnd = std::chrono::steady_clock::now() + slice;
        for (;;) {
            // Checked before the interruption and the deadline, so a compiler that has already
            // finished counts as finished even if the time has just run out.
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid)
                return true;
            if (done < 0 && errno != EINTR) {
                reap();
                fail(kernelName, "lost track of the host compiler: " + std::string(std::strerror(errno)));
            }
            const HostWaitInterruption *scope = HostWaitInterruption::current();
            if (scope != nullptr && scope->interrupt() != nullptr) {
                interrupted = true;
                reap();
                return true;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now > deadline) {
                timedOut = true;
                reap();
                return true;
            }
            if (now > sliceEnd)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    // A Ctrl-C reaches this wait like any wait for stream work (between slices).
    waitForStreamWork(waitSlice, {});
    // These flags are examined before status, which after reap usually describes only the kill.
    if (interrupted)
        fail(kernelName, "compiling the kernel was interrupted.");
    if (timedOut)
        fail(kernelName, "the host compiler did not finish within " + std::to_string(limits.seconds) +
                             " seconds (KAVO_KERNEL_COMPILE_TIMEOUT_S sets the limit).");
    // -1 stands for a supervisor that was itself ended by a signal.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == kSupervisorCannotStart)
        fail(kernelName, "cannot start the host compiler " + compiler + ".");
    // Memory is tested first because its messages are specific. The test below accepts a bare
    // signal as evidence and can name only the limits in general.
    if (code != 0 && (logMentions(log, "out of memory") || logMentions(log, "memory exhausted") ||
                      logMentions(log, "std::bad_alloc") || logMentions(log, "Cannot allocate memory")))
        fail(kernelName, "the host compiler ran out of the " + std::to_string(limits.memoryMiB) +
                             " MiB of memory a compile may use (KAVO_KERNEL_COMPILE_MEMORY_MB sets the limit).");
    if (code != 0 && (code == kSupervisorCompilerSignalled || logMentions(log, "File size limit exceeded") ||
                      logMentions(log, "CPU time limit exceeded")))
        fail(kernelName, logMentions(log, "CPU time limit exceeded")
                             ? "the host compiler did not finish within " + std::to_string(limits.seconds) +
                                   " seconds of CPU time (KAVO_KERNEL_COMPILE_TIMEOUT_S sets the limit)."
                             : "the host compiler was stopped by a limit: " + std::to_string(limits.outputMiB) +
                                   " MiB for each file it writes (KAVO_KERNEL_COMPILE_OUTPUT_MB), " +
                                   std::to_string(limits.memoryMiB) + " MiB of memory (KAVO_KERNEL_COMPILE_MEMORY_MB) or " +
                                   std::to_string(limits.seconds) + " seconds (KAVO_KERNEL_COMPILE_TIMEOUT_S).");
    // A nonzero status that gets this far is the compiler's own verdict, which the caller reports
    // together with the diagnostics.
    return code;
}

// Reads the whole file or fails; it never returns a shortened text, since the checks must see
// everything that is compiled or loaded.
std::string readPrivateFile(const std::string &kernelName, const std::string &path, size_t limit) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail(kernelName, "cannot read the compiler's output: " + std::string(std::strerror(errno)));
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        // The size is tested before appending, so text never exceeds limit. At 64 MiB, 1024 full
        // buffers of 65536 bytes just fit and one more byte fails.
        if (n < 0 || text.size() + static_cast<size_t>(n) > limit) {
            close(fd);
            fail(kernelName, "cannot read the compiler's output" + std::string(n < 0 ? ": " + std::string(std::strerror(errno)) : " (too large)"));
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// What the loader would do with a compiled kernel, checked before it is loaded: the libraries it
// needs, the symbols it leaves to the process, and any code that would run at load or unload.
void checkCompiledKernel(const std::string &kernelName, const std::string &image) {
    auto malformed = [&] { fail(kernelName, "the compiled kernel is not a shared object Kavo can check."); };
    auto refuseInitializer = [&] {
        fail(kernelName, "the kernel has a static initializer or destructor (code that runs when the kernel is loaded or "
                         "unloaded), which device code cannot have.");
    };
    if (image.size() < sizeof(Elf64_Ehdr))
        malformed();
    const auto *header = reinterpret_cast<const Elf64_Ehdr *>(image.data());
    // Each bound is established before it is used: e_shoff is within the image before it is
    // subtracted, and the division avoids an overflowing product. With 1280 bytes behind e_shoff
    // and 64 bytes per header, up to 20 sections are accepted. The last test also rejects a file
    // with no sections, because no index is below 0.
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
        header->e_ident[EI_DATA] != ELFDATA2LSB || header->e_shentsize != sizeof(Elf64_Shdr) ||
        header->e_shoff > image.size() || header->e_shnum > (image.size() - header->e_shoff) / sizeof(Elf64_Shdr) ||
        header->e_shstrndx >= header->e_shnum)
        malformed();
    const auto *sections = reinterpret_cast<const Elf64_Shdr *>(image.data() + header->e_shoff);
    // A SHT_NOBITS section such as .bss occupies no bytes in the file, so its extent is not
    // compared. For others the size is checked against what remains behind the offset, because
    // offset plus size could wrap around.
    auto inImage = [&](const Elf64_Shdr &section) {
        return section.sh_type == SHT_NOBITS || (section.sh_offset <= image.size() && section.sh_size <= image.size() - section.sh_offset);
    };
    for (size_t i = 0; i < header->e_shnum; ++i)
        if (!inImage(sections[i]))
            malformed();
    const Elf64_Shdr &names = sections[header->e_shstrndx];
    // strnlen stops at the end of the table, so a name without a terminator cannot run past it.
    auto stringAt = [&](const Elf64_Shdr &table, uint64_t offset) -> std::string {
        if (offset >= table.sh_size)
            malformed();
        const char *begin = image.data() + table.sh_offset + offset;
        return std::string(begin, strnlen(begin, table.sh_size - offset));
    };
    std::string unreachable;  // reported after the initializers, which explain more
    static const std::set<std::string> initializerSections = {".init_array", ".fini_array", ".preinit_array", ".ctors",
                                                              ".dtors",      ".init",       ".fini"};
    for (size_t i = 0; i < header->e_shnum; ++i) {
        const Elf64_Shdr &section = sections[i];
        // Only sections with content count; an empty one holds nothing to run.
        if (initializerSections.count(stringAt(names, section.sh_name)) && section.sh_size > 0)
            refuseInitializer();
        if (section.sh_type == SHT_DYNAMIC) {
            if (section.sh_link >= header->e_shnum)
                malformed();
            const auto *entries = reinterpret_cast<const Elf64_Dyn *>(image.data() + section.sh_offset);
            // The table ends at DT_NULL, and the division ignores an incomplete last entry.
            for (size_t k = 0; k < section.sh_size / sizeof(Elf64_Dyn) && entries[k].d_tag != DT_NULL; ++k) {
                const int64_t tag = entries[k].d_tag;
                // The loader acts on these tags and does not look at section names, so they are
                // checked independently of the names above.
                if (tag == DT_INIT || tag == DT_FINI || tag == DT_INIT_ARRAY || tag == DT_FINI_ARRAY || tag == DT_PREINIT_ARRAY)
                    refuseInitializer();
                if (tag == DT_NEEDED && !kAllowedLibraries.count(stringAt(sections[section.sh_link], entries[k].d_un.d_val)))
                    fail(kernelName, "the compiled kernel needs the library '" + stringAt(sections[section.sh_link], entries[k].d_un.d_val) +
                                         "', which device code cannot use.");
            }
        }
        if (section.sh_type == SHT_DYNSYM || section.sh_type == SHT_SYMTAB) {
            if (section.sh_link >= header->e_shnum)
                malformed();
            const auto *symbols = reinterpret_cast<const Elf64_Sym *>(image.data() + section.sh_offset);
            for (size_t k = 0; k < section.sh_size / sizeof(Elf64_Sym); ++k) {
                const Elf64_Sym &symbol = symbols[k];
                // An indirect function is resolved by running its resolver while the kernel is
                // loaded, so it is refused like an initializer. The ordinary symbol table is
                // searched as well as the dynamic one.
                if (ELF64_ST_TYPE(symbol.st_info) == STT_GNU_IFUNC)
                    refuseInitializer();
                // Only undefined symbols of the dynamic table are left for the loader to find in
                // the process. Entries without a name, such as the reserved first one, are
                // skipped.
                if (section.sh_type != SHT_DYNSYM || symbol.st_shndx != SHN_UNDEF || symbol.st_name == 0)
                    continue;
                const std::string name = stringAt(sections[section.sh_link], symbol.st_name);
                // Keeps the first offender and goes on scanning, so that an initializer found
                // later still takes precedence in the message.
                if (!cudaKernelRuntimeSymbols().count(name) && unreachable.empty())
                    unreachable = name;
            }
        }
        if (section.sh_type == SHT_RELA) {
            const auto *relocations = reinterpret_cast<const Elf64_Rela *>(image.data() + section.sh_offset);
            // An IRELATIVE relocation calls a resolver at load time even when no symbol for it
            // remains in the file.
            for (size_t k = 0; k < section.sh_size / sizeof(Elf64_Rela); ++k)
                if (ELF64_R_TYPE(relocations[k].r_info) == R_X86_64_IRELATIVE)
                    refuseInitializer();
        }
    }
    if (!unreachable.empty())
        fail(kernelName, "the kernel calls or refers to '" + unreachable + "', which device code cannot reach: a kernel may use "
                         "only what Kavo's CUDA prelude declares (the CUDA built-ins and the math library).");
}

// Guards gModules and gDirectory. It is held through the whole compile, so threads that ask for
// the same kernel compile it once and kernels are compiled one at a time.
std::mutex gCompileMutex;
// Keyed by the hash of the unit, compiler and flags, not by the kernel's name. Nothing here
// removes entries.
std::map<std::string, std::shared_ptr<const CudaKernelModule>> gModules;
PrivateDirectory gDirectory;

}  // namespace

// Only the exact value "1" turns the check on. The variable is read at each call, so a change
// affects kernels requested later.
bool cudaKernelBoundsCheckEnabled() {
    const char *value = std::getenv("KAVO_KERNEL_BOUNDS_CHECK");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// Turns translated source into a loaded module: look up the cache, preprocess, check the text,
// compile it, check the binary, then load it. Both checks must pass before dlopen, and any failure
// throws without leaving a cache entry, so a later call tries again.
std::shared_ptr<const CudaKernelModule> compileCudaKernelModule(const std::string &kernelName, const std::string &compiledSource) {
    const std::string compiler = findCompiler();
    if (compiler.empty())
        fail(kernelName, "no host C++ compiler was found (looked for g++, c++ and clang++ in /usr/bin and /usr/local/bin); "
                         "custom kernels are compiled with it to run on the CPU.");
    std::vector<std::string> language(std::begin(kLanguageFlags), std::end(kLanguageFlags));
    if (cudaKernelBoundsCheckEnabled())
        language.emplace_back(kBoundsCheckDefine);
    const std::string unit = cudaKernelPrelude() + "\n" + compiledSource;
    // The compiler and flags belong to the key because they change the result: the same source
    // with and without bounds checking gives two hashes and therefore two modules.
    std::string identity = unit + "\n// compiled by " + compiler;
    for (const std::string &flag : language)
        identity += " " + flag;
    for (const char *flag : kCodeFlags)
        identity += std::string(" ") + flag;
    const std::string hash = sha256Hex(identity);

    std::lock_guard<std::mutex> lock(gCompileMutex);
    if (auto it = gModules.find(hash); it != gModules.end())
        return it->second;
    const std::string &directory = gDirectory.path(kernelName);
    const std::string stem = directory + "/" + hash;
    const std::string source = stem + ".cpp", preprocessed = stem + ".ii", library = stem + ".so", log = stem + ".log";
    // Runs on success as well as when a step throws. Unlinking the library after dlopen is fine
    // because its mapping keeps the file's contents alive.
    struct Cleanup {
        std::vector<std::string> paths;
        ~Cleanup() {
            for (const std::string &path : paths)
                unlink(path.c_str());
        }
    } cleanup{{source, preprocessed, library, log}};
    writePrivateFile(kernelName, source, unit);
    // The supervisor opens the log without creating it, so it has to exist before the first run.
    writePrivateFile(kernelName, log, "");
    unlink(preprocessed.c_str());
    unlink(library.c_str());

    // Refusals are checked on the preprocessed unit, and exactly that text is compiled.
    std::vector<std::string> arguments = {"-E", "-x", "c++"};
    arguments.insert(arguments.end(), language.begin(), language.end());
    arguments.insert(arguments.end(), {"-o", preprocessed, source});
    if (runCompiler(kernelName, compiler, directory, arguments, log) != 0)
        fail(kernelName, "the host compiler rejected the translated kernel source:\n" + readDiagnostics(log, directory));
    // A refusal arrives as std::invalid_argument and is passed on as std::runtime_error with the
    // same text, the type the other failures here have.
    try {
        checkPreprocessedCudaKernel(kernelName, readPrivateFile(kernelName, preprocessed, size_t(64) << 20));
    } catch (const std::invalid_argument &refused) {
        throw std::runtime_error(refused.what());
    }
    // Tells the compiler that its input is already preprocessed, so directives are not expanded
    // again and the checked text is what gets compiled.
    arguments = {"-x", "c++-cpp-output"};
    arguments.insert(arguments.end(), language.begin(), language.end());
    arguments.insert(arguments.end(), std::begin(kCodeFlags), std::end(kCodeFlags));
    arguments.insert(arguments.end(), {"-o", library, preprocessed});
    // Libraries follow the input because the linker takes from a static archive only what is
    // already needed when it reaches it.
    arguments.insert(arguments.end(), std::begin(kLibraries), std::end(kLibraries));
    if (runCompiler(kernelName, compiler, directory, arguments, log) != 0)
        fail(kernelName, "the host compiler rejected the translated kernel source:\n" + readDiagnostics(log, directory));
    // Must come before dlopen, which would run any initializer while loading.
    checkCompiledKernel(kernelName, readPrivateFile(kernelName, library, size_t(256) << 20));

    // RTLD_NOW resolves the symbols here, so a missing one fails the load instead of a later
    // launch. RTLD_LOCAL keeps the entry points, which have the same names in each kernel, from
    // being used to resolve symbols of other libraries.
    void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *error = dlerror();
        fail(kernelName, std::string("cannot load the compiled kernel: ") + (error ? error : "unknown error"));
    }
    auto version = reinterpret_cast<int (*)()>(dlsym(handle, "kavo_kernel_abi_version"));
    auto thread = reinterpret_cast<KavoKernelThreadFunction>(dlsym(handle, "kavo_kernel_thread"));
    // The null tests come first, so version is called only if both symbols exist. The number must
    // match the launch interface that the prelude and the caller agree on.
    if (version == nullptr || thread == nullptr || version() != 2) {
        dlclose(handle);
        fail(kernelName, "the compiled kernel does not have Kavo's launch interface.");
    }
    // The library stays loaded for the life of the process: kernels are shared by stamped plans.
    auto module = std::make_shared<CudaKernelModule>();
    module->thread = thread;
    module->hash = hash;
    // Stored only after everything has succeeded, so each cached module is ready to launch.
    gModules.emplace(hash, module);
    return module;
}

}  // namespace KavoImplementation
