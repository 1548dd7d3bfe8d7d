#include "platform/language_model_runtime/DecoderOps.h"

#include "platform/language_model_runtime/RowBatch.h"
#include "tensor/kernels/Kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace parlune::language_model::detail {

namespace {

float dotScalar(const float* a, const float* b, int n)
{
    float s = 0;
    for (int i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

void axpyScalar(float* y, float a, const float* x, int n)
{
    for (int i = 0; i < n; ++i) y[i] += a * x[i];
}

// n a multiple of 8.
__attribute__((target("avx2,fma"))) float dotAvx2(const float* a, const float* b, int n)
{
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    }
    if (i < n) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s0 = _mm256_add_ps(s0, s1);
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s0), _mm256_extractf128_ps(s0, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
    return _mm_cvtss_f32(h);
}

__attribute__((target("avx2,fma"))) void axpyAvx2(float* y, float a, const float* x, int n)
{
    const __m256 av = _mm256_set1_ps(a);
    for (int i = 0; i < n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
}

std::vector<float> toVector(const Array& a)
{
    if (a.dtype() == tensor::DType::float32) {
        const float* p = a.data<float>();
        return std::vector<float>(p, p + a.size());
    }
    return a.toFloats();
}

} // namespace

std::vector<float> project(const tensor::Linear& layer, const std::vector<float>& x, std::int64_t rows)
{
    if (rows == 1) {
        std::vector<float> y(static_cast<std::size_t>(layer.outputDims()));
        RowBatch batch;
        batch.add(layer, x.data(), y.data());
        batch.run();
        return y;
    }
    const Array in = Array::view(std::shared_ptr<const void>(), x.data(), {rows, layer.inputDims()}, tensor::DType::float32);
    return toVector(layer.forward(in));
}

void projectEach(std::initializer_list<std::pair<const tensor::Linear*, std::vector<float>*>> outputs,
                 const std::vector<float>& x, std::int64_t rows)
{
    if (rows != 1) {
        for (const auto& [layer, y] : outputs) *y = project(*layer, x, rows);
        return;
    }
    RowBatch batch;
    for (const auto& [layer, y] : outputs) {
        y->resize(static_cast<std::size_t>(layer->outputDims()));
        batch.add(*layer, x.data(), y->data());
    }
    batch.run();
}

std::vector<float> embed(const tensor::Embedding& layer, const std::vector<std::int32_t>& ids)
{
    const Array idx = Array::fromInts(ids, {static_cast<std::int64_t>(ids.size())});
    if (const auto* q = dynamic_cast<const tensor::QuantizedEmbedding*>(&layer))
        return toVector(tensor::quantizedTake(q->weight, q->scales, q->biases, idx, q->settings()));
    return toVector(layer.forward(idx));
}

std::vector<float> embeddingAsLinear(const tensor::Embedding& layer, const std::vector<float>& x, std::int64_t rows)
{
    if (rows == 1) {
        std::vector<float> y(static_cast<std::size_t>(layer.count()));
        RowBatch batch;
        batch.addEmbedding(layer, x.data(), y.data());
        batch.run();
        return y;
    }
    const Array in = Array::view(std::shared_ptr<const void>(), x.data(), {rows, layer.dims()}, tensor::DType::float32);
    return toVector(layer.asLinear(in));
}

std::vector<float> normWeights(const Array& weight, bool addOne)
{
    std::vector<float> w = weight.toFloats();
    if (addOne)
        for (float& v : w) v += 1.0f;
    return w;
}

void rmsNorm(const float* x, float* y, std::int64_t rows, std::int64_t dim, const float* w, float eps)
{
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* xr = x + r * dim;
        float* yr = y + r * dim;
        double ss = 0;
        for (std::int64_t i = 0; i < dim; ++i) ss += double(xr[i]) * xr[i];
        const float inv = 1.0f / std::sqrt(static_cast<float>(ss / double(dim)) + eps);
        for (std::int64_t i = 0; i < dim; ++i) yr[i] = xr[i] * inv * w[i];
    }
}

void applyRope(float* x, std::int64_t tokens, int heads, int headDim, int rotaryDims, std::int64_t start, float base,
               float scale)
{
    const int half = rotaryDims / 2;
    if (half == 0) return;
    std::vector<float> cosv(static_cast<std::size_t>(half)), sinv(static_cast<std::size_t>(half));
    for (std::int64_t t = 0; t < tokens; ++t) {
        const double position = double(start + t);
        for (int i = 0; i < half; ++i) {
            const float inv = static_cast<float>(std::pow(double(base), -2.0 * i / rotaryDims) / scale);
            const double angle = position * double(inv);
            cosv[size_t(i)] = static_cast<float>(std::cos(angle));
            sinv[size_t(i)] = static_cast<float>(std::sin(angle));
        }
        for (int h = 0; h < heads; ++h) {
            float* v = x + (t * heads + h) * headDim;
            for (int i = 0; i < half; ++i) {
                const float a = v[i], b = v[i + half];
                v[i] = a * cosv[size_t(i)] - b * sinv[size_t(i)];
                v[i + half] = b * cosv[size_t(i)] + a * sinv[size_t(i)];
            }
        }
    }
}

void KVCache::append(const float* k, const float* v, std::int64_t tokens)
{
    if (capacity == 0) {
        const std::size_t need = static_cast<std::size_t>((length + tokens) * width);
        if (keys.size() < need) {
            const std::size_t grown = std::max(need, keys.size() * 2);
            keys.resize(grown);
            values.resize(grown);
        }
    } else if (keys.empty()) {
        keys.resize(static_cast<std::size_t>(capacity * width));
        values.resize(static_cast<std::size_t>(capacity * width));
    }
    // Only the last `capacity` new rows can survive in a ring.
    const std::int64_t first = capacity ? std::max<std::int64_t>(0, tokens - capacity) : 0;
    for (std::int64_t t = first; t < tokens; ++t) {
        const std::int64_t s = slot(length + t);
        std::memcpy(keys.data() + s * width, k + t * width, sizeof(float) * size_t(width));
        std::memcpy(values.data() + s * width, v + t * width, sizeof(float) * size_t(width));
    }
    length += tokens;
}

void attend(const float* q, const float* k, const float* v, std::int64_t tokens, int qHeads, int kvHeads, int headDim,
            KVCache& cache, int window, float scale, float* out)
{
    const std::int64_t start = cache.length;
    const int group = qHeads / kvHeads;
    const std::int64_t width = std::int64_t(kvHeads) * headDim;
    const KVCache& c = cache;
    const bool avx2 = tensor::kernels::activeIsa() != tensor::kernels::Isa::scalar && headDim % 8 == 0;
    float (*dot)(const float*, const float*, int) = avx2 ? dotAvx2 : dotScalar;
    void (*axpy)(float*, float, const float*, int) = avx2 ? axpyAvx2 : axpyScalar;
    tensor::kernels::parallelFor(0, tokens * qHeads, 1, [&](std::int64_t begin, std::int64_t end) {
        std::vector<float> scores;
        for (std::int64_t item = begin; item < end; ++item) {
            const std::int64_t t = item / qHeads;
            const int h = static_cast<int>(item % qHeads);
            const int kvh = h / group;
            const std::int64_t p = start + t;
            const std::int64_t first = window > 0 ? std::max<std::int64_t>(0, p - window + 1) : 0;
            const float* qv = q + (t * qHeads + h) * headDim;
            auto keyRow = [&](std::int64_t j) {
                return (j < start ? c.key(j) : k + (j - start) * width) + std::int64_t(kvh) * headDim;
            };
            auto valueRow = [&](std::int64_t j) {
                return (j < start ? c.value(j) : v + (j - start) * width) + std::int64_t(kvh) * headDim;
            };
            scores.resize(static_cast<std::size_t>(p - first + 1));
            float best = -INFINITY;
            for (std::int64_t j = first; j <= p; ++j) {
                const float s = dot(qv, keyRow(j), headDim) * scale;
                scores[size_t(j - first)] = s;
                best = std::max(best, s);
            }
            double total = 0;
            for (float& s : scores) {
                s = std::exp(s - best);
                total += s;
            }
            float* o = out + (t * qHeads + h) * headDim;
            std::fill(o, o + headDim, 0.0f);
            const float norm = static_cast<float>(1.0 / total);
            for (std::int64_t j = first; j <= p; ++j) {
                axpy(o, scores[size_t(j - first)] * norm, valueRow(j), headDim);
            }
        }
    });
    cache.append(k, v, tokens);
}

float geluTanh(float x)
{
    constexpr float c = 0.7978845608028654f; // √(2/π)
    return 0.5f * x * (1.0f + std::tanh(c * (x + 0.044715f * x * x * x)));
}

float siluf(float x) { return x / (1.0f + std::exp(-x)); }
float sigmoidf(float x) { return 1.0f / (1.0f + std::exp(-x)); }
float softplusf(float x) { return x > 20.0f ? x : std::log1p(std::exp(x)); }

} // namespace parlune::language_model::detail
