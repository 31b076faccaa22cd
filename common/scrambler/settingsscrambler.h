#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

// Scrambles short setting values into printable text and back: a keyed XOR
// chain over a version byte, a flags byte, a random lead byte, an optional
// CRC-16 or SHA-1 of the payload and the (optionally compressed) payload.
// Values written by other programs with the same key read back, so the
// format is fixed byte for byte.
class SettingsScrambler
{
public:
    enum ScrambleCompression { CompressAuto = 0, CompressAlways = 1, CompressNever = 2 };
    enum ScrambleProtection { ProtectNone = 0, ProtectChecksum = 1, ProtectHash = 2 };
    enum ScrambleError { ScrambleOk = 0, ScrambleNoKey = 1, ScrambleBadVersion = 2, ScrambleIntegrityFailed = 3 };

    // The key every scrambler of the system uses unless the settings file
    // names another, as its low and high halves.
    static constexpr quint32 DefaultKeyLow = 0x9E3779B9u;
    static constexpr quint32 DefaultKeyHigh = 0x5C2A1F47u;

    // The key from "scrambler.ini" (group Scrambler, value "key", a 64-bit
    // number, 0x... for hexadecimal) in folder, else beside the running
    // program; the built-in default when the file or value is absent or
    // not a number.
    static quint64 configuredKey(const QString &folder = QString());

    explicit SettingsScrambler(quint64 key);

    void setCompressionMode(ScrambleCompression mode) { m_compression = mode; }
    void setProtectionMode(ScrambleProtection mode) { m_protection = mode; }

    QByteArray scrambleBytes(const QByteArray &plaintext);
    QByteArray unscrambleBytes(const QByteArray &cypher);
    QString scrambleText(const QString &plaintext);
    QString unscrambleText(const QString &cypher);

    ScrambleError lastError() const { return m_lastError; }

private:
    quint64 m_key;
    std::vector<char> m_keyParts;
    ScrambleCompression m_compression = CompressAuto;
    ScrambleProtection m_protection = ProtectChecksum;
    ScrambleError m_lastError = ScrambleOk;
};
