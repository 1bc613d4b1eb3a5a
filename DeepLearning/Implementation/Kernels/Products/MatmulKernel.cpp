// Matrix products on the BLAS, batched over broadcast leading axes.

#include <cmath>
#include <cstring>
#include <optional>

#include "DeepLearning/Implementation/Kernels/Products/Gemm.h"
#include "DeepLearning/Implementation/Kernels/KernelSupport.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/ThreadPool.h"

namespace KavoImplementation {

namespace {

// Rounds fp32 values to the 10 explicit mantissa bits of tf32 (nearest even).
void roundToTf32(float *values, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t bits;
        // The bits go through memcpy because reading a float through an integer pointer would
        // break C++ aliasing rules.
        std::memcpy(&bits, &values[i], 4);
        // An exponent of all ones marks infinity or NaN, which stays as it is. Otherwise the 13
        // low bits are rounded away: a tie (low bits 0x1000) plus 0xfff carries only if the lowest
        // kept bit is 1 and adds one more, so ties go to the even neighbour. A carry out of the
        // mantissa raises the exponent, which is the correct next value; the largest finite floats
        // become infinity.
        if ((bits & 0x7f800000u) != 0x7f800000u)
            bits = (bits + 0xfffu + ((bits >> 13) & 1u)) & ~0x1fffu;
        std::memcpy(&values[i], &bits, 4);
    }
}

// Holds only its parameters: run is const and all working memory is local to the call.
class MatmulStage : public PlanStage {
   public:
    explicit MatmulStage(MatmulParameters p) : _p(std::move(p)) {
        kind = CompiledStageKind::Matmul;
        outputs = {_p.out.buffer};
        if (_p.preActivation)
            outputs.push_back(_p.preActivation->buffer);
    }

    // The computing type is chosen apart from the operand types; compute converts at its borders
    // where they differ.
    void run(const RunContext &context) const override {
        if (_p.computeInDouble)
            compute<double>(context);
        else
            compute<float>(context);
    }

   private:
    template <typename T>
    void compute(const RunContext &context) const {
        // The last two axes of each shape are the matrix, so a, b and out need at least two axes;
        // those before them are batch axes.
        const auto &as = _p.a.shape, &bs = _p.b.shape, &os = _p.out.shape;
        const size_t ra = as.size(), rb = bs.size(), ro = os.size();
        const uint64_t m = os[ro - 2], n = os[ro - 1];
        const uint64_t k = _p.transposeA ? as[ra - 2] : as[ra - 1];
        const uint64_t aRows = as[ra - 2], aCols = as[ra - 1], bRows = bs[rb - 2], bCols = bs[rb - 1];

        // The views live until compute returns, as aData and bData may point into them.
        LaneView<T> a(context.buffers[_p.a.buffer], _p.a.dtype, product(as));
        LaneView<T> b(context.buffers[_p.b.buffer], _p.b.dtype, product(bs));
        const T *aData = a.get();
        const T *bData = b.get();
        std::unique_ptr<T[]> roundedA, roundedB;
        // Rounding applies to fp32 computing only and works on copies, so the operands' buffers
        // keep their full precision for other readers.
        if constexpr (sizeof(T) == 4) {
            if (_p.tf32) {
                roundedA.reset(new T[product(as)]);
                roundedB.reset(new T[product(bs)]);
                std::memcpy(roundedA.get(), aData, product(as) * sizeof(T));
                std::memcpy(roundedB.get(), bData, product(bs) * sizeof(T));
                roundToTf32(roundedA.get(), product(as));
                roundToTf32(roundedB.get(), product(bs));
                aData = roundedA.get();
                bData = roundedB.get();
            }
        }

        const uint64_t total = product(os);
        // When the output's type is the computing type, the product is written straight into its
        // buffer; otherwise it is built in a temporary and converted at the end.
        const bool direct = (sizeof(T) == 4 && _p.out.dtype == DataType::FP32) || (sizeof(T) == 8 && _p.out.dtype == DataType::FP64);
        std::unique_ptr<T[]> temporary;
        T *out = direct ? static_cast<T *>(context.buffers[_p.out.buffer]) : (temporary.reset(new T[total]), temporary.get());

        // Without c, beta stays 0 and the output's old contents add nothing to the result.
        T beta = 0;
        if (_p.c) {
            // out = op(c) broadcast; the BLAS then adds alpha * a @ b to beta * out.
            std::vector<uint64_t> cShape = _p.c->shape;
            // The strides describe c as stored, and are swapped together with the shape: a stored
            // 2 x 3 c has strides {3, 1}, and its transpose is 3 x 2 with strides {1, 3}.
            std::vector<uint64_t> cStrides = rowMajorStrides(cShape);
            if (_p.transposeC) {
                std::swap(cShape[cShape.size() - 1], cShape[cShape.size() - 2]);
                std::swap(cStrides[cStrides.size() - 1], cStrides[cStrides.size() - 2]);
            }
            std::vector<uint64_t> offsets = broadcastOffsets(cShape, os);
            if (_p.transposeC) {
                // broadcastOffsets assumes row-major strides of the (transposed) shape: remap.
                std::vector<uint64_t> coordsStrides = rowMajorStrides(cShape);
                // Each offset is split into coordinates of the transposed shape, then rebuilt with
                // the stored strides. For the 3 x 2 transpose of a 2 x 3 c, offset 3 is coordinate
                // (1, 1), which maps to 1 * 1 + 1 * 3 = 4.
                for (uint64_t &offset : offsets) {
                    uint64_t rest = offset, mapped = 0;
                    for (size_t d = 0; d < cShape.size(); ++d) {
                        uint64_t coordinate = rest / coordsStrides[d];
                        rest -= coordinate * coordsStrides[d];
                        mapped += coordinate * cStrides[d];
                    }
                    offset = mapped;
                }
            }
            const void *cData = context.buffers[_p.c->buffer];
            const DataType cType = _p.c->dtype;
            parallelFor(0, total, 1 << 15, [&](uint64_t begin, uint64_t end) {
                for (uint64_t i = begin; i < end; ++i)
                    out[i] = loadElement<T>(cData, cType, offsets[i]);
            });
            beta = static_cast<T>(context.scalar(_p.beta));
        }
        const T alpha = static_cast<T>(context.scalar(_p.alpha));

        // The epilogue runs on each block as soon as the BLAS has written it (beta * C included).
        std::optional<LaneView<T>> bias, residual;
        std::vector<std::vector<char>> copies;
        // Only the bias and the residual can be copied, so two places are enough.
        copies.reserve(2);
        GemmEpilogue<T> epilogue;
        epilogue.activation = static_cast<GemmActivation>(_p.epilogue);
        // The BLAS writes a block before its epilogue reads the bias and the residual: one bound to
        // the output's own memory (an accumulated gradient) is read from a copy.
        auto readable = [&](std::optional<LaneView<T>> &view, const DenseOperand &operand, uint64_t count) {
            const char *data = static_cast<const char *>(context.buffers[operand.buffer]);
            const char *output = static_cast<const char *>(context.buffers[_p.out.buffer]);
            const uint64_t bytes = count * TensorDescriptor::getElementSizeInBytes(operand.dtype);
            const uint64_t outputBytes = total * TensorDescriptor::getElementSizeInBytes(_p.out.dtype);
            // Half-open byte ranges overlap only if each starts before the other ends: 400 bytes
            // at 0 and a neighbour starting at 400 need no copy. Sizes come from the stored types,
            // which may differ from T.
            if (data < output + outputBytes && output < data + bytes) {
                copies.emplace_back(data, data + bytes);
                data = copies.back().data();
            }
            view.emplace(data, operand.dtype, count);
            return view->get();
        };
        if (_p.bias)
            epilogue.bias = readable(bias, *_p.bias, n);
        // The residual has one value for each output element, while the bias has n values shared
        // by all rows and batches.
        const T *residualData = _p.residual ? readable(residual, *_p.residual, total) : nullptr;
        std::unique_ptr<T[]> preTemporary;
        T *pre = nullptr;
        if (_p.preActivation) {
            const bool preDirect = (sizeof(T) == 4 && _p.preActivation->dtype == DataType::FP32) ||
                                   (sizeof(T) == 8 && _p.preActivation->dtype == DataType::FP64);
            pre = preDirect ? static_cast<T *>(context.buffers[_p.preActivation->buffer])
                            : (preTemporary.reset(new T[total]), preTemporary.get());
        }

        std::vector<uint64_t> batch(os.begin(), os.end() - 2);
        std::vector<uint64_t> aBatch(as.begin(), as.end() - 2), bBatch(bs.begin(), bs.end() - 2);
        // These offsets count whole matrices, not elements: with output batch {4} and a's batch
        // {1}, all four entries of aOffsets are 0, so the same matrix is reused.
        std::vector<uint64_t> aOffsets = broadcastOffsets(aBatch, batch), bOffsets = broadcastOffsets(bBatch, batch);
        const uint64_t batches = product(batch);
        for (uint64_t i = 0; i < batches; ++i) {
            if (residualData) {
                epilogue.residual = residualData + i * m * n;
                epilogue.ldResidual = n;
            }
            if (pre) {
                epilogue.preActivation = pre + i * m * n;
                epilogue.ldPreActivation = n;
            }
            // Leading dimensions are the stored column counts, whether or not the operand is
            // transposed. One beta serves all batches because c was already spread over the whole
            // output.
            gemm(_p.transposeA, _p.transposeB, m, n, k, alpha, aData + aOffsets[i] * aRows * aCols, aCols,
                 bData + bOffsets[i] * bRows * bCols, bCols, beta, out + i * m * n, n, epilogue);
        }
        if (preTemporary)
            storeLane<T>(context.buffers[_p.preActivation->buffer], _p.preActivation->dtype, preTemporary.get(), total);
        if (!direct)
            storeLane<T>(context.buffers[_p.out.buffer], _p.out.dtype, out, total);
    }

    MatmulParameters _p;
};

}  // namespace

std::shared_ptr<PlanStage> makeMatmulStage(MatmulParameters parameters) {
    return std::make_shared<MatmulStage>(std::move(parameters));
}

}  // namespace KavoImplementation
