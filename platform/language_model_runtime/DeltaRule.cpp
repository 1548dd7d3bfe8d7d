/*
 * Carries the state S through a prompt one chunk at a time, in token order, since each chunk
 * starts from the S its predecessor left. Within a chunk, S and the keys are first multiplied out
 * against keys and queries, then the updates are solved one row after another, then the outputs
 * are formed, and S is rewritten last. All matrix products accumulate into their target and go
 * through one helper that picks AVX-512 tiles or a scalar loop by column count. Scratch buffers
 * are per thread.
 */
#include "platform/language_model_runtime/DeltaRule.h"

#include "tensor/RowMath.h"
#include "tensor/kernels/Kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace parlune::language_model::detail {

namespace {

// C[M, N] += A[M, K] · B[K, N], rows lda, ldb and ldc apart.
void addProductScalar(std::int64_t M, std::int64_t N, std::int64_t K, const float* A, std::int64_t lda, const float* B,
                      std::int64_t ldb, float* C, std::int64_t ldc)
{
    for (std::int64_t i = 0; i < M; ++i)
        for (std::int64_t p = 0; p < K; ++p) {
            const float a = A[i * lda + p];
            // A zero coefficient adds nothing, so the masked upper triangle of P costs no row
            // additions here.
            if (a != 0.0f)
                tensor::rowmath::addScaled(C + i * ldc, B + p * ldb, a, N);
        }
}

// R rows of C by V vectors of 16 columns, held in registers over the whole of K.
template <int R, int V>
__attribute__((target("avx512f"))) void tileAvx512(std::int64_t K, const float* A, std::int64_t lda, const float* B,
                                                   std::int64_t ldb, float* C, std::int64_t ldc)
{
    // The largest tile, 4 by 4, keeps 16 sums, 4 vectors of B and one broadcast value live, which
    // fits the 32 AVX-512 registers. C is loaded first because the product is added to it.
    __m512 c[R][V];
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v)
            c[r][v] = _mm512_loadu_ps(C + r * ldc + 16 * v);
    for (std::int64_t p = 0; p < K; ++p) {
        __m512 b[V];
        for (int v = 0; v < V; ++v)
            b[v] = _mm512_loadu_ps(B + p * ldb + 16 * v);
        for (int r = 0; r < R; ++r) {
            const __m512 a = _mm512_set1_ps(A[r * lda + p]);
            for (int v = 0; v < V; ++v)
                c[r][v] = _mm512_fmadd_ps(a, b[v], c[r][v]);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v)
            _mm512_storeu_ps(C + r * ldc + 16 * v, c[r][v]);
}

using Tile = void (*)(std::int64_t, const float*, std::int64_t, const float*, std::int64_t, float*, std::int64_t);

template <int R>
constexpr Tile tilesOf[4] = {&tileAvx512<R, 1>, &tileAvx512<R, 2>, &tileAvx512<R, 3>, &tileAvx512<R, 4>};
// Indexed by [rows - 1][vectors - 1], so edge tiles also run with sizes fixed at compile time.
constexpr const Tile* kTiles[4] = {tilesOf<1>, tilesOf<2>, tilesOf<3>, tilesOf<4>};

// The same product for N a multiple of 16, in tiles of 4 rows by 64 columns.
void addProductAvx512(std::int64_t M, std::int64_t N, std::int64_t K, const float* A, std::int64_t lda, const float* B,
                      std::int64_t ldb, float* C, std::int64_t ldc)
{
    for (std::int64_t i = 0; i < M; i += 4) {
        const int rows = int(std::min<std::int64_t>(4, M - i));
        for (std::int64_t j = 0; j < N; j += 64) {
            // N being a multiple of 16 keeps this at 1 or more; a narrower remainder would give 0
            // and index before the table. For M = 6 and N = 80, the tiles are 4 and 2 rows high,
            // and 4 and 1 vectors wide.
            const int vectors = int(std::min<std::int64_t>(4, (N - j) / 16));
            kTiles[rows - 1][vectors - 1](K, A + i * lda, lda, B + j, ldb, C + i * ldc + j, ldc);
        }
    }
}

} // namespace

void deltaRuleChunked(float* S, int dk, int dv, const DeltaRuleTokens& in)
{
    const bool avx512 = tensor::kernels::activeIsa() == tensor::kernels::Isa::avx512;
    const auto product = [avx512](std::int64_t M, std::int64_t N, std::int64_t K, const float* A, std::int64_t lda,
                                  const float* B, std::int64_t ldb, float* C, std::int64_t ldc) {
        // Products Lp columns wide always meet the width condition; those dv wide do so only when
        // dv is a multiple of 16.
        if (avx512 && N % 16 == 0)
            addProductAvx512(M, N, K, A, lda, B, ldb, C, ldc);
        else
            addProductScalar(M, N, K, A, lda, B, ldb, C, ldc);
    };
    // Kept between calls to reuse their capacity, so each chunk has to size them again and clear
    // those it adds into.
    thread_local std::vector<float> keysT, scaledKeysT, U, W, G, P, D;
    thread_local std::vector<double> cumulative;
    for (std::int64_t c0 = 0; c0 < in.count; c0 += kDeltaRuleChunk) {
        // A prompt of 130 tokens gives chunks of 64, 64 and 2; the last has L = 2 and Lp = 16.
        const std::int64_t L = std::min(kDeltaRuleChunk, in.count - c0);
        const std::int64_t Lp = (L + 15) / 16 * 16; // the chunk's tokens as columns, padded for whole vectors
        const float* q = in.q + c0 * in.qkStride;
        const float* k = in.k + c0 * in.qkStride;
        const float* beta = in.beta + c0;
        // log γ_i: the decay from the chunk's start through token i.
        cumulative.resize(size_t(L));
        // Restarts at 0 for each chunk because S already contains the earlier decay. Logs keep
        // ratios usable where the decays themselves vanish: with two log decays of -60, γ_1 =
        // exp(-120) is zero in float, yet γ_1/γ_0 = exp(-60) is not.
        double sum = 0;
        for (std::int64_t i = 0; i < L; ++i)
            cumulative[size_t(i)] = sum += double(in.logDecay[c0 + i]);
        // γ_i/γ_j, called with j ≤ i, so it is at most 1, and exactly 1 for j = i.
        const auto decay = [&](std::int64_t i, std::int64_t j) {
            return float(std::exp(cumulative[size_t(i)] - cumulative[size_t(j)]));
        };
        // Keys are transposed to put tokens in columns; the zeroed padding columns make the
        // matching columns of G and P zero.
        keysT.assign(size_t(dk * Lp), 0.0f);
        for (std::int64_t j = 0; j < L; ++j)
            for (int r = 0; r < dk; ++r)
                keysT[size_t(r * Lp + j)] = k[j * in.qkStride + r];
        // U = K·S and W = Q·S over the state at the chunk's start; G = K·Kᵀ and P = Q·Kᵀ.
        U.assign(size_t(L * dv), 0.0f);
        W.assign(U.size(), 0.0f);
        G.assign(size_t(L * Lp), 0.0f);
        P.assign(G.size(), 0.0f);
        // These two have to read S before it is decayed and updated at the end of the chunk.
        product(L, dv, dk, k, in.qkStride, S, dv, U.data(), dv);
        product(L, dv, dk, q, in.qkStride, S, dv, W.data(), dv);
        product(L, Lp, dk, k, in.qkStride, keysT.data(), Lp, G.data(), Lp);
        product(L, Lp, dk, q, in.qkStride, keysT.data(), Lp, P.data(), Lp);
        // Token i sees γ_i·S₀ + Σ_{j<i} (γ_i/γ_j)·k_j·δ_jᵀ, so its update solves
        // δ_i = β_i·(v_i − γ_i·U_i) − Σ_{j<i} β_i·(γ_i/γ_j)·(k_i·k_j)·δ_j, row after row.
        D.resize(size_t(L * dv));
        // Forward substitution: row i needs the finished rows before it, so the order is fixed.
        // With dk = dv = 1, S = 0, keys 1, β = 0.5, no decay and v = 2 then 4, δ_0 = 1 and δ_1 =
        // 0.5·4 − 0.5·1 = 1.5, the same as 0.5·(4 − 1) taken token by token.
        for (std::int64_t i = 0; i < L; ++i) {
            float* d = D.data() + i * dv;
            const float* v = in.v + (c0 + i) * in.vStride;
            const float gamma = float(std::exp(cumulative[size_t(i)]));
            for (int c = 0; c < dv; ++c)
                d[c] = beta[i] * (v[c] - gamma * U[size_t(i * dv + c)]);
            for (std::int64_t j = 0; j < i; ++j)
                tensor::rowmath::addScaled(d, D.data() + j * dv, -beta[i] * decay(i, j) * G[size_t(i * Lp + j)], dv);
        }
        // out_i = γ_i·W_i + Σ_{j≤i} (γ_i/γ_j)·(q_i·k_j)·δ_j.
        for (std::int64_t i = 0; i < L; ++i)
            for (std::int64_t j = 0; j < Lp; ++j)
                P[size_t(i * Lp + j)] = j <= i ? P[size_t(i * Lp + j)] * decay(i, j) : 0.0f;
        // Assigns rather than adds, so whatever out held is discarded before the product below
        // accumulates into it.
        for (std::int64_t i = 0; i < L; ++i) {
            float* o = in.out + (c0 + i) * in.outStride;
            const float gamma = float(std::exp(cumulative[size_t(i)]));
            for (int c = 0; c < dv; ++c)
                o[c] = gamma * W[size_t(i * dv + c)];
        }
        // Only the first L columns of P are read, Lp being just the row distance. Token i's own
        // update is included, so its output reflects the state after that update.
        product(L, dv, L, P.data(), Lp, D.data(), dv, in.out + c0 * in.outStride, in.outStride);
        // S ← γ_L·S + Σ_j (γ_L/γ_j)·k_j·δ_jᵀ.
        const float gammaL = float(std::exp(cumulative[size_t(L - 1)]));
        // S has to be decayed before the updates are added, since each of them brings its own,
        // smaller share of the decay.
        for (std::int64_t e = 0; e < std::int64_t(dk) * dv; ++e)
            S[e] *= gammaL;
        scaledKeysT.assign(keysT.size(), 0.0f);
        // A key is scaled by the decay of the tokens after it only, so the chunk's last key keeps
        // its value.
        for (int r = 0; r < dk; ++r)
            for (std::int64_t j = 0; j < L; ++j)
                scaledKeysT[size_t(r * Lp + j)] = keysT[size_t(r * Lp + j)] * decay(L - 1, j);
        // Leaves S as it stands after the chunk's last token, ready for the next chunk or the
        // caller.
        product(dk, dv, L, scaledKeysT.data(), Lp, D.data(), dv, S, dv);
    }
}

} // namespace parlune::language_model::detail
