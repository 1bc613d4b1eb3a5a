// The host compiler for translated kernels: a private directory of this process, a fixed
// argument vector started with posix_spawn (never a shell), a cache keyed by the SHA-256 of the
// compiled unit, and dlopen.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "DeepLearning/Implementation/Expression/CudaKernelRuntime.h"
#include "DeepLearning/Implementation/Expression/CudaKernelTranslator.h"
#include "DeepLearning/Implementation/Expression/Outputs.h"

namespace KavoImplementation {

namespace {

// Compilers looked for, in order; the path is ours, so no user text reaches the argument vector.
const char *const kCompilers[] = {"/usr/bin/g++", "/usr/bin/c++", "/usr/local/bin/g++", "/usr/bin/clang++"};
// Each flag is also part of the text that is hashed in compileCudaKernelModule, so changing one
// gives every unit a new cache key. With -fvisibility=hidden, dlsym finds only symbols the unit
// marks as exported, which must include the two entry names looked up after dlopen.
const char *const kFlags[] = {"-x", "c++", "-std=c++17", "-O2", "-fPIC", "-shared", "-fvisibility=hidden", "-w", "-fmax-errors=10"};
constexpr int kCompileTimeoutSeconds = 300;
constexpr size_t kDiagnosticCharacters = 6000;

[[noreturn]] void fail(const std::string &kernelName, const std::string &what) {
    throw std::runtime_error("CudaKernelExpression '" + kernelName + "': " + what);
}

// Takes the first candidate that is a regular, executable file, and returns an empty string when
// there is none, which the caller must test. stat follows symbolic links, so a g++ that links to a
// versioned binary is accepted.
std::string findCompiler() {
    for (const char *path : kCompilers) {
        struct stat info;
        if (stat(path, &info) == 0 && S_ISREG(info.st_mode) && access(path, X_OK) == 0)
            return path;
    }
    return "";
}

// This process's private directory (0700), removed at exit; files in it are unlinked once loaded.
class PrivateDirectory {
   public:
    ~PrivateDirectory() {
        if (!_path.empty())
            rmdir(_path.c_str());
    }
    // Creates the directory on the first call and returns the stored path afterwards. _path has no
    // lock of its own: the caller must hold gCompileMutex. The kernel name serves error messages
    // only.
    const std::string &path(const std::string &kernelName) {
        if (!_path.empty())
            return _path;
        const char *base = std::getenv("TMPDIR");
        // An unset, empty or relative TMPDIR falls back to /tmp, so the result does not depend on
        // the working directory.
        std::string root = base && base[0] == '/' ? base : "/tmp";
        struct stat info;
        if (stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            root = "/tmp";
        std::string pattern = root + "/kavo-cuda-kernels-XXXXXX";
        // mkdtemp replaces the trailing X characters in place, so it needs a writable,
        // null-terminated copy of the pattern.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr)
            fail(kernelName, std::string("cannot create a private directory for compiling kernels: ") + std::strerror(errno));
        std::string made(buffer.data());
        struct stat check;
        // lstat does not follow a symbolic link, so the entry itself must be the directory. _path
        // is set only after this check; a failure leaves it empty and the next call starts over
        // with a new directory.
        if (lstat(made.c_str(), &check) != 0 || !S_ISDIR(check.st_mode) || check.st_uid != geteuid() ||
            (check.st_mode & 0777) != 0700)
            fail(kernelName, "the private directory for compiling kernels is not a 0700 directory of this user.");
        _path = made;
        return _path;
    }

   private:
    std::string _path;
};

void writePrivateFile(const std::string &kernelName, const std::string &path, const std::string &contents) {
    // O_EXCL makes the open fail if the name already exists; the leftover is then unlinked and the
    // open tried once more. O_CLOEXEC keeps the descriptor out of the spawned compiler.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST && unlink(path.c_str()) == 0)
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        fail(kernelName, "cannot write the translated kernel: " + std::string(std::strerror(errno)));
    size_t written = 0;
    while (written < contents.size()) {
        // write may take fewer bytes than offered, so each pass continues at the offset reached.
        // Empty contents skip the loop and leave an empty file, which is how the log is created.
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

// Returns an empty string when the log cannot be opened, so the caller's error is still raised,
// just without details.
std::string readDiagnostics(const std::string &path, const std::string &directory) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string text;
    char buffer[4096];
    ssize_t n;
    // Reads more than will be shown, because removing the directory names below shortens the text.
    // The limit is tested before each read: with full 4096-byte reads, 20480 is still below 24000,
    // so a sixth read brings the total to 24576 and ends the loop.
    while (text.size() < 4 * kDiagnosticCharacters && (n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    // Diagnostics name the kernel's own label; the directory is not the user's business.
    for (size_t at; (at = text.find(directory + "/")) != std::string::npos;)
        text.erase(at, directory.size() + 1);
    if (text.size() > kDiagnosticCharacters)
        text = text.substr(0, kDiagnosticCharacters) + "\n[...]";
    return text;
}

// Runs the compiler to completion; returns its exit status (-1 when it did not exit normally).
int runCompiler(const std::string &kernelName, const std::string &compiler, const std::string &directory, const std::string &source,
                const std::string &library, const std::string &log) {
    std::vector<std::string> arguments{compiler};
    for (const char *flag : kFlags)
        arguments.emplace_back(flag);
    arguments.insert(arguments.end(), {"-o", library, source});
    std::vector<char *> argv;
    // argv points into the strings of arguments, so that vector must be complete by now; growing
    // it later could move the strings and leave dangling pointers. The same holds for environment
    // and envp.
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // These entries are the compiler's whole environment; nothing is inherited from this process.
    // LC_ALL=C keeps diagnostics untranslated, and TMPDIR puts the compiler's temporary files in
    // the private directory.
    std::vector<std::string> environment{"PATH=/usr/bin:/bin", "LC_ALL=C", "TMPDIR=" + directory};
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // There is no O_CREAT here, so the log must exist before the spawn. The dup2 has to follow
    // this open, since it sends stderr to whatever descriptor 1 refers to at that point.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A spawned process inherits the calling thread's signal mask and ignored signals. Clearing
    // both lets the compiler react to signals normally, whichever thread started it.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, compiler.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        fail(kernelName, "cannot start the host compiler " + compiler + ": " + std::strerror(spawned));
    // A steady clock keeps the limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kCompileTimeoutSeconds);
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the compiler runs, so the loop can check the deadline between 5
        // ms sleeps. An interrupted call also just goes round again.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            fail(kernelName, "lost track of the host compiler: " + std::string(std::strerror(errno)));
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // The killed child must still be waited for, or it would remain as a zombie.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            fail(kernelName, "the host compiler did not finish within " + std::to_string(kCompileTimeoutSeconds) + " seconds.");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Guards gModules and gDirectory. It is held for the whole compilation, so compilations run one at
// a time, and a second request for the same unit waits and then finds the finished module.
std::mutex gCompileMutex;
std::map<std::string, std::shared_ptr<const CudaKernelModule>> gModules;
PrivateDirectory gDirectory;

}  // namespace

// Only successful results are cached; a unit that fails is compiled again on the next request. The
// kernel name is not an explicit part of the key, so kernels with identical source, compiler and
// flags share one module.
std::shared_ptr<const CudaKernelModule> compileCudaKernelModule(const std::string &kernelName, const std::string &compiledSource) {
    const std::string compiler = findCompiler();
    if (compiler.empty())
        fail(kernelName, "no host C++ compiler was found (looked for g++, c++ and clang++ in /usr/bin and /usr/local/bin); "
                         "custom kernels are compiled with it to run on the CPU.");
    const std::string unit = cudaKernelPrelude() + "\n" + compiledSource;
    // The compiler path and flags are added to the hashed text only; the file written for
    // compilation holds just the unit.
    std::string identity = unit + "\n// compiled by " + compiler;
    for (const char *flag : kFlags)
        identity += std::string(" ") + flag;
    const std::string hash = sha256Hex(identity);

    std::lock_guard<std::mutex> lock(gCompileMutex);
    if (auto it = gModules.find(hash); it != gModules.end())
        return it->second;
    const std::string &directory = gDirectory.path(kernelName);
    const std::string stem = directory + "/" + hash;
    const std::string source = stem + ".cpp", library = stem + ".so", log = stem + ".log";
    // Unlinks the files on return and on every throw below. A loaded library stays mapped after
    // its name is gone, and rmdir at exit succeeds only on an empty directory.
    struct Cleanup {
        std::vector<std::string> paths;
        ~Cleanup() {
            for (const std::string &path : paths)
                unlink(path.c_str());
        }
    } cleanup{{source, library, log}};
    writePrivateFile(kernelName, source, unit);
    writePrivateFile(kernelName, log, "");
    unlink(library.c_str());
    int status = runCompiler(kernelName, compiler, directory, source, library, log);
    if (status != 0)
        fail(kernelName, "the host compiler rejected the translated kernel source:\n" + readDiagnostics(log, directory));
    // RTLD_NOW reports unresolved functions here instead of in the middle of a launch. RTLD_LOCAL
    // keeps the library's symbols out of global lookup, which matters because each module defines
    // the same entry names.
    void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its message once read, so it is called once and the result kept.
        const char *error = dlerror();
        fail(kernelName, std::string("cannot load the compiled kernel: ") + (error ? error : "unknown error"));
    }
    auto version = reinterpret_cast<int (*)()>(dlsym(handle, "kavo_kernel_abi_version"));
    auto thread = reinterpret_cast<KavoKernelThreadFunction>(dlsym(handle, "kavo_kernel_thread"));
    // The null tests come first, so version is called only when both symbols were found.
    if (version == nullptr || thread == nullptr || version() != 1) {
        dlclose(handle);
        fail(kernelName, "the compiled kernel does not have Kavo's launch interface.");
    }
    // The library stays loaded for the life of the process: kernels are shared by stamped plans.
    auto module = std::make_shared<CudaKernelModule>();
    // The fields are filled before the module enters the map, where it is held as const and shared
    // by later callers.
    module->thread = thread;
    module->hash = hash;
    gModules.emplace(hash, module);
    return module;
}

}  // namespace KavoImplementation
