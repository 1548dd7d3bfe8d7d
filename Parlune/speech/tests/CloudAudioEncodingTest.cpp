/*
 * Tests the cloud audio helpers: linear resampling, float to 16-bit conversion, the base64 text
 * for the socket and the WAV output. The slots ending in _data supply rows to the test of the same
 * name, which QTest runs once per row. The expected values pin truncation, clamping and byte
 * order, so a change to any of these in the helpers shows up here.
 */
#include <QTest>

#include <cmath>
#include <limits>

#include "CloudTestSuites.h"
#include "Parlune/speech/CloudAudioEncoding.h"

using namespace parlune::speech;

namespace {

// Builds the value from the highest byte down. The cast to an unsigned byte matters where char is
// signed: 0x80 and above would otherwise be sign-extended and corrupt the result.
std::uint32_t le32(const QByteArray& bytes, int offset)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<std::uint8_t>(bytes[offset + i]);
    return v;
}

std::uint16_t le16(const QByteArray& bytes, int offset)
{
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[offset]) |
                                      (static_cast<std::uint8_t>(bytes[offset + 1]) << 8));
}

} // namespace

class CloudAudioEncodingTest : public QObject {
    Q_OBJECT

private slots:
    void resamplingInterpolatesAndRepeatsTheLastSample()
    {
        // Output sample 1 lies at input position 16000 / 24000 = 0.667, giving 0.3 × 0.667 = 0.2.
        // Sample 2 lies at 1.333, past the last input, and repeats it.
        const std::vector<float> in{0.0f, 0.3f};
        const auto out = resampleLinear(in, 16000, 24000);
        QCOMPARE(out.size(), std::size_t{3});
        QCOMPARE(out[0], 0.0f);
        QVERIFY(std::abs(out[1] - 0.2f) < 1e-6f);
        QCOMPARE(out[2], 0.3f);
    }

    void resampledLengthTruncatesButKeepsOneSample_data()
    {
        QTest::addColumn<int>("inputLength");
        QTest::addColumn<int>("fromRate");
        QTest::addColumn<int>("toRate");
        QTest::addColumn<int>("outputLength");
        QTest::newRow("one sample, 1.5 truncated") << 1 << 16000 << 24000 << 1;
        QTest::newRow("three samples, 4.5 truncated") << 3 << 16000 << 24000 << 4;
        // 1 × 16000 / 48000 truncates to 0, but input that is not empty must give at least one
        // sample.
        QTest::newRow("downsampling to below one") << 1 << 48000 << 16000 << 1;
        QTest::newRow("empty") << 0 << 16000 << 24000 << 0;
        QTest::newRow("equal rates") << 5 << 24000 << 24000 << 5;
        QTest::newRow("rate zero") << 5 << 0 << 24000 << 5;
    }
    void resampledLengthTruncatesButKeepsOneSample()
    {
        QFETCH(int, inputLength);
        QFETCH(int, fromRate);
        QFETCH(int, toRate);
        QFETCH(int, outputLength);
        std::vector<float> in(static_cast<std::size_t>(inputLength));
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = 0.1f * static_cast<float>(i);
        const auto out = resampleLinear(in, fromRate, toRate);
        QCOMPARE(out.size(), static_cast<std::size_t>(outputLength));
        // Equal rates and a rate below 1 must return the samples unchanged, not merely the same
        // number of them.
        if (fromRate == toRate || fromRate < 1)
            QVERIFY(out == in);
    }

    void sampleConversion_data()
    {
        constexpr float inf = std::numeric_limits<float>::infinity();
        QTest::addColumn<float>("x");
        QTest::addColumn<int>("socket");
        QTest::addColumn<int>("wav");
        // 0.5 × 32767 = 16383.5 is cut toward zero, so both signs give the same magnitude. Full
        // scale is 32767 either way, and -1.0 gives -32767, not -32768.
        QTest::newRow("half") << 0.5f << 16383 << 16383;
        QTest::newRow("minus half") << -0.5f << -16383 << -16383;
        QTest::newRow("one") << 1.0f << 32767 << 32767;
        QTest::newRow("above one") << 1.5f << 32767 << 32767;
        QTest::newRow("minus one") << -1.0f << -32767 << -32767;
        QTest::newRow("below minus one") << -3.0f << -32767 << -32767;
        QTest::newRow("NaN") << std::numeric_limits<float>::quiet_NaN() << 0 << 0;
        // The two conversions differ only for infinities: the socket one clamps them to full
        // scale, the WAV one writes silence.
        QTest::newRow("+inf") << inf << 32767 << 0;
        QTest::newRow("-inf") << -inf << -32767 << 0;
    }
    void sampleConversion()
    {
        QFETCH(float, x);
        QFETCH(int, socket);
        QFETCH(int, wav);
        QCOMPARE(int{socketPCM16(x)}, socket);
        QCOMPARE(int{wavPCM16(x)}, wav);
    }

    void socketTextIsBase64OfLittleEndianPCMAt24kHz()
    {
        QCOMPARE(encodePCM16Base64({}, 16000), QString());
        const std::vector<float> in{0.5f, -1.0f};
        const QByteArray pcm = QByteArray::fromBase64(encodePCM16Base64(in, 24000).toLatin1());
        // 16383 is 0x3fff, stored as ff 3f; -32767 is 0x8001, stored as 01 80.
        QCOMPARE(pcm, QByteArray::fromHex("ff3f0180"));
        // 16 kHz input is resampled before conversion: two samples become three.
        QCOMPARE(QByteArray::fromBase64(encodePCM16Base64(in, 16000).toLatin1()).size(), 6);
        // The 1000 samples become 1500 at 24 kHz, or 4000 base64 characters, long enough for line
        // wrapping to show.
        QVERIFY(!encodePCM16Base64(std::vector<float>(1000, 0.25f), 16000).contains(QLatin1Char('\n')));
    }

    void wavHeaderAndSizes()
    {
        const QByteArray wav = makeWAVData(std::vector<float>(16000, 0.5f), 16000);
        // 16000 samples of 2 bytes plus the 44-byte header. The RIFF size at offset 4 leaves out
        // its own first 8 bytes, hence 32036.
        QCOMPARE(wav.size(), 32044);
        QCOMPARE(wav.left(4), QByteArray("RIFF"));
        QCOMPARE(le32(wav, 4), 32036u);
        QCOMPARE(wav.mid(8, 8), QByteArray("WAVEfmt "));
        QCOMPARE(le32(wav, 16), 16u);
        QCOMPARE(le16(wav, 20), 1);
        QCOMPARE(le16(wav, 22), 1);
        QCOMPARE(le32(wav, 24), 16000u);
        QCOMPARE(le32(wav, 28), 32000u);
        QCOMPARE(le16(wav, 32), 2);
        QCOMPARE(le16(wav, 34), 16);
        QCOMPARE(wav.mid(36, 4), QByteArray("data"));
        QCOMPARE(le32(wav, 40), 32000u);
        QCOMPARE(le16(wav, 44), 16383);

        const QByteArray empty = makeWAVData({}, 16000);
        QCOMPARE(empty.size(), 44);
        QCOMPARE(le32(empty, 4), 36u);
        QCOMPARE(le32(empty, 40), 0u);
    }

    void wavRefusesWhatTheHeaderCannotHold()
    {
        // The largest count is 2147483629 samples: 4294967258 data bytes plus 36 make 4294967294,
        // which fits in 32 bits. One sample more makes 4294967296, which does not. Testing the
        // count alone avoids allocating gigabytes.
        QVERIFY(fitsWAVHeader((0xffffffffull - 36) / 2, 16000));
        QVERIFY(!fitsWAVHeader((0xffffffffull - 36) / 2 + 1, 16000));
        QVERIFY(!fitsWAVHeader(10, 0));
        QVERIFY_THROWS_EXCEPTION(CloudAudioError, makeWAVData(std::vector<float>(4, 0.0f), -16000));
    }
};

// Constructed before main runs. The suite list is a static inside cloudSuites(), created on first
// use, so the order in which files are initialised does not matter.
static parlune::speech::test::RegisterSuite<CloudAudioEncodingTest> registered;

#include "CloudAudioEncodingTest.moc"
