// Times row-major fp32 C = A B (and the transposed products of a training step) through the
// sgemm of one BLAS library, loaded at run time, in two regimes: the library's own threading, and
// a split into blocks, each a single-threaded call on a thread of our own.
//
//   gemm_bench LIBRARY.so SGEMM_SYMBOL THREADS_SYMBOL KIND THREADS
//
// KIND: cblas (cblas_sgemm signature) or dnnl (dnnl_sgemm: chars and 64-bit extents).
// THREADS_SYMBOL: a function taking the thread count (int), or "omp" for omp_set_num_threads.

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using CblasGemm = void (*)(int, int, int, int, int, int, float, const float *, int, const float *, int, float, float *, int);
using DnnlGemm = int (*)(char, char, int64_t, int64_t, int64_t, float, const float *, int64_t, const float *, int64_t, float,
                         float *, int64_t);
using SetThreads = void (*)(int);

CblasGemm cblasGemm = nullptr;
DnnlGemm dnnlGemm = nullptr;
SetThreads setThreads = nullptr;

void sgemm(bool ta, bool tb, int m, int n, int k, const float *a, int lda, const float *b, int ldb, float *c, int ldc) {
    if (cblasGemm)
        cblasGemm(101, ta ? 112 : 111, tb ? 112 : 111, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
    else
        dnnlGemm(ta ? 'T' : 'N', tb ? 'T' : 'N', m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
}

// Threads kept between calls, waiting on a generation counter (no start-up cost per call).
class Team {
   public:
    void run(int pieces, const std::function<void(int)> &piece) {
        while (static_cast<int>(_threads.size()) < pieces - 1)
            _threads.emplace_back([this, index = static_cast<int>(_threads.size()) + 1] { loop(index); });
        _piece = &piece;
        _pieces = pieces;
        _done.store(0);
        _generation.fetch_add(1, std::memory_order_release);
        _generation.notify_all();
        piece(0);
        while (_done.load(std::memory_order_acquire) < pieces - 1) {
        }
    }

   private:
    void loop(int index) {
        // A BLAS built on OpenMP takes its thread count from the calling thread's OpenMP setting.
        if (auto setOmpThreads = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads")))
            setOmpThreads(1);
        uint64_t seen = 0;
        while (true) {
            uint64_t g;
            // Spin a little, then sleep: an idle team must not take CPU from the library's threads.
            for (int spin = 0; (g = _generation.load(std::memory_order_acquire)) == seen; ++spin)
                if (spin > 20000)
                    _generation.wait(seen, std::memory_order_acquire);
            seen = g;
            if (index < _pieces) {
                (*_piece)(index);
                _done.fetch_add(1, std::memory_order_acq_rel);
            }
        }
    }
    std::vector<std::thread> _threads;
    const std::function<void(int)> *_piece = nullptr;
    int _pieces = 0;
    std::atomic<uint64_t> _generation{0};
    std::atomic<int> _done{0};
};

Team &team() {
    static Team *instance = new Team;
    return *instance;
}

// A grid of row blocks by column blocks run on `threads` threads of our own, one single-threaded
// call per block (what an engine with a pool of its own does).
void split(int threads, bool ta, bool tb, int m, int n, int k, const float *a, int lda, const float *b, int ldb, float *c,
           int ldc) {
    int rows = 1, columns = threads;
    double best = -1;
    for (int r = 1; r <= threads; ++r) {
        int q = threads / r;
        double cost = double(r) * n + double(q) * m;
        if (best < 0 || cost < best) {
            best = cost;
            rows = r;
            columns = q;
        }
    }
    auto blockOf = [](int extent, int count) { return ((extent + count - 1) / count + 15) / 16 * 16; };
    int rowBlock = blockOf(m, rows), columnBlock = blockOf(n, columns);
    rows = (m + rowBlock - 1) / rowBlock;
    columns = (n + columnBlock - 1) / columnBlock;
    std::function<void(int)> piece = [&](int p) {
        int row = p / columns * rowBlock, column = p % columns * columnBlock;
        int r = std::min(rowBlock, m - row), q = std::min(columnBlock, n - column);
        sgemm(ta, tb, r, q, k, ta ? a + row : a + int64_t(row) * lda, lda, tb ? b + int64_t(column) * ldb : b + column, ldb,
              c + int64_t(row) * ldc + column, ldc);
    };
    team().run(rows * columns, piece);
}
double medianSeconds(const std::function<void()> &call, double budget) {
    call();
    std::vector<double> times;
    double spent = 0;
    while ((spent < budget || times.size() < 5) && times.size() < 2000) {
        auto start = std::chrono::steady_clock::now();
        call();
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        times.push_back(t);
        spent += t;
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

struct Shape {
    const char *name;
    bool ta, tb;
    int m, n, k;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s LIBRARY SGEMM_SYMBOL THREADS_SYMBOL KIND THREADS\n", argv[0]);
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
    if (!library) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    void *gemm = dlsym(library, argv[2]);
    if (std::strcmp(argv[4], "dnnl") == 0)
        dnnlGemm = reinterpret_cast<DnnlGemm>(gemm);
    else
        cblasGemm = reinterpret_cast<CblasGemm>(gemm);
    void *setter = std::strcmp(argv[3], "omp") == 0 ? dlsym(RTLD_DEFAULT, "omp_set_num_threads") : dlsym(library, argv[3]);
    if (!gemm || !setter) {
        std::fprintf(stderr, "missing symbol\n");
        return 1;
    }
    setThreads = reinterpret_cast<SetThreads>(setter);
    const int threads = std::atoi(argv[5]);

    std::vector<Shape> shapes;
    for (int batch : {64, 256, 1024}) {
        static std::vector<std::string> names;
        auto add = [&](const char *what, bool ta, bool tb, int m, int n, int k) {
            names.push_back(std::string(what) + " b" + std::to_string(batch));
            shapes.push_back({names.back().c_str(), ta, tb, m, n, k});
        };
        names.reserve(64);
        add("fwd 784x256", false, false, batch, 256, 784);
        add("fwd 256x256", false, false, batch, 256, 256);
        add("fwd 256x10", false, false, batch, 10, 256);
        add("dx  256->784", false, true, batch, 784, 256);
        add("dW  784x256", true, false, 784, 256, batch);
    }
    shapes.push_back({"square 1024", false, false, 1024, 1024, 1024});
    shapes.push_back({"square 4096", false, false, 4096, 4096, 4096});

    std::vector<float> a(size_t(4096) * 4096), b(size_t(4096) * 4096), c(size_t(4096) * 4096);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = float((i * 2654435761u) % 1000) / 1000.0f - 0.5f;
        b[i] = float((i * 40503u) % 997) / 997.0f - 0.5f;
    }
    for (const Shape &s : shapes) {
        const int lda = s.ta ? s.m : s.k, ldb = s.tb ? s.k : s.n, ldc = s.n;
        const double budget = s.m == 4096 ? 3.0 : 0.4;
        setThreads(threads);
        double own = medianSeconds([&] { sgemm(s.ta, s.tb, s.m, s.n, s.k, a.data(), lda, b.data(), ldb, c.data(), ldc); }, budget);
        setThreads(1);
        double blocks = medianSeconds([&] { split(threads, s.ta, s.tb, s.m, s.n, s.k, a.data(), lda, b.data(), ldb, c.data(), ldc); },
                                      budget);
        const double flop = 2.0 * s.m * s.n * s.k;
        std::printf("%-18s own %8.1f GF/s  split %8.1f GF/s\n", s.name, flop / own * 1e-9, flop / blocks * 1e-9);
        std::fflush(stdout);
    }
    return 0;
}
