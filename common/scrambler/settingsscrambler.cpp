/*
 * Scrambles and unscrambles values in a fixed byte layout. scrambleBytes compresses according to
 * the mode, prepends a CRC-16 or SHA-1 of the payload and a random lead byte, then XORs each byte
 * with a key byte and the previous output byte, and finally prefixes the version and flags.
 * unscrambleBytes undoes these steps in reverse order and checks each one. The text variants wrap
 * this in UTF-8 and Base64. lastError() reports how the last byte call ended.
 */
#include "settingsscrambler.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSettings>
#include <QtEndian>
#include <QtGlobal>

namespace {
constexpr char Version = 3;
constexpr char FlagCompressed = 0x01;
constexpr char FlagChecksum = 0x02;
constexpr char FlagHash = 0x04;

quint16 crc16(const QByteArray &data)
{
    // Both scrambling and unscrambling must use this same CRC-16, stored as two bytes with the
    // high byte first.
    return qChecksum(data.constData(), uint(data.size()));
}
} // namespace

quint64 SettingsScrambler::configuredKey(const QString &folder)
{
    const quint64 fallback = (quint64(DefaultKeyHigh) << 32) | DefaultKeyLow;
    QString dir = folder;
    if (dir.isEmpty() && QCoreApplication::instance())
        dir = QCoreApplication::applicationDirPath();
    if (dir.isEmpty())
        return fallback;
    const QString path = QDir(dir).filePath(QStringLiteral("scrambler.ini"));
    if (!QFileInfo::exists(path))
        return fallback;
    QSettings settings(path, QSettings::IniFormat);
    const QString text = settings.value(QStringLiteral("Scrambler/key")).toString().trimmed();
    bool ok = false;
    // A 0x or 0X prefix selects base 16 for the rest of the text, and anything else is read in
    // base 10. For example, "0x10" gives 16 and "10" gives 10.
    const quint64 key = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
        ? text.mid(2).toULongLong(&ok, 16)
        : text.toULongLong(&ok, 10);
    if (!ok) {
        // A missing or empty value falls back silently; only non-empty text that fails to parse
        // warns.
        if (!text.isEmpty())
            qWarning("scrambler.ini: the key is not a number; the built-in key is used");
        return fallback;
    }
    return key;
}

SettingsScrambler::SettingsScrambler(quint64 key) : m_key(key)
{
    m_keyParts.clear();
    m_keyParts.reserve(8);
    // Key parts are in little-endian order: part 0 is the key's lowest byte.
    for (int i = 0; i < 8; ++i)
        m_keyParts.push_back(char(m_key >> (8 * i)));
}

QByteArray SettingsScrambler::scrambleBytes(const QByteArray &plaintext)
{
    if (m_keyParts.empty()) {
        qWarning("No key set.");
        m_lastError = ScrambleNoKey;
        return QByteArray();
    }
    QByteArray payload = plaintext;
    char flags = 0;
    if (m_compression == CompressAlways) {
        payload = qCompress(payload, 9);
        flags |= FlagCompressed;
    } else if (m_compression == CompressAuto) {
        const QByteArray compressed = qCompress(payload, 9);
        // Auto keeps the compressed form only when it is strictly smaller. qCompress adds a
        // four-byte size header, so short values often stay uncompressed.
        if (compressed.size() < payload.size()) {
            payload = compressed;
            flags |= FlagCompressed;
        }
    }

    QByteArray integrity;
    if (m_protection == ProtectChecksum) {
        flags |= FlagChecksum;
        const quint16 sum = crc16(payload);
        integrity.append(char(sum >> 8)).append(char(sum & 0xFF));
    } else if (m_protection == ProtectHash) {
        flags |= FlagHash;
        integrity = QCryptographicHash::hash(payload, QCryptographicHash::Sha1);
    }

    QByteArray body;
    body.reserve(1 + integrity.size() + payload.size());
    // Because every later byte is chained through this random byte, equal values scramble
    // differently on each call.
    body.append(char(QRandomGenerator::global()->generate() & 0xFF));
    body.append(integrity);
    body.append(payload);

    char previous = 0;
    for (int i = 0; i < body.size(); ++i) {
        // The key cycles every 8 bytes. For example, input 0x00 with key part 0x11 and previous
        // output 0x22 writes 0x33, and 0x33 becomes the next byte's previous.
        const char c = char(body.at(i) ^ m_keyParts[size_t(i % 8)] ^ previous);
        body[i] = c;
        previous = c;
    }

    QByteArray result;
    result.reserve(2 + body.size());
    // The version and flags stay unscrambled so the reader can check them before it undoes the
    // chain.
    result.append(Version).append(flags).append(body);
    m_lastError = ScrambleOk;
    return result;
}

QByteArray SettingsScrambler::unscrambleBytes(const QByteArray &cypher)
{
    if (m_keyParts.empty()) {
        qWarning("No key set.");
        m_lastError = ScrambleNoKey;
        return QByteArray();
    }
    if (cypher.isEmpty()) {
        qWarning("Empty cypher");
        return QByteArray();
    }
    if (cypher.at(0) != Version) {
        qWarning("Invalid version or not a cyphertext.");
        m_lastError = ScrambleBadVersion;
        return QByteArray();
    }
    // A one-byte text (the version only) gives no flags and an empty body, and that empty result
    // is returned as ScrambleOk.
    const char flags = cypher.size() > 1 ? cypher.at(1) : 0;
    QByteArray body = cypher.mid(2);
    char previous = 0;
    for (int i = 0; i < body.size(); ++i) {
        const char c = body.at(i);
        // This XORs with the previous cypher byte, not the decoded one, mirroring how scrambling
        // chained its outputs.
        body[i] = char(c ^ previous ^ m_keyParts[size_t(i % 8)]);
        previous = c;
    }
    body = body.mid(1); // the random lead byte

    if (flags & FlagChecksum) {
        // Scrambling never sets both marks; a text that does is not ours.
        if ((flags & FlagHash) || body.size() < 2) {
            m_lastError = ScrambleIntegrityFailed;
            return QByteArray();
        }
        const quint16 stored = quint16((quint8(body.at(0)) << 8) | quint8(body.at(1)));
        body = body.mid(2);
        if (stored != crc16(body)) {
            m_lastError = ScrambleIntegrityFailed;
            return QByteArray();
        }
    } else if (flags & FlagHash) {
        // A SHA-1 digest is 20 bytes.
        if (body.size() < 20) {
            m_lastError = ScrambleIntegrityFailed;
            return QByteArray();
        }
        const QByteArray stored = body.left(20);
        body = body.mid(20);
        if (stored != QCryptographicHash::hash(body, QCryptographicHash::Sha1)) {
            m_lastError = ScrambleIntegrityFailed;
            return QByteArray();
        }
    }

    if (flags & FlagCompressed) {
        const bool declaresContent =
            !body.isEmpty() && (body.size() < 4 || qFromBigEndian<quint32>(body.constData()) != 0);
        body = qUncompress(body);
        // A stream that should hold something and gives nothing is damaged.
        if (body.isEmpty() && declaresContent) {
            m_lastError = ScrambleIntegrityFailed;
            return QByteArray();
        }
    }
    m_lastError = ScrambleOk;
    return body;
}

QString SettingsScrambler::scrambleText(const QString &plaintext)
{
    // Base64 keeps the binary output printable, and an empty result from scrambleBytes yields an
    // empty string.
    return QString::fromLatin1(scrambleBytes(plaintext.toUtf8()).toBase64());
}

QString SettingsScrambler::unscrambleText(const QString &cypher)
{
    // Text that is not Base64 still decodes to some bytes, which the version and flag checks then
    // judge.
    const QByteArray bytes = QByteArray::fromBase64(cypher.toLatin1());
    return QString::fromUtf8(unscrambleBytes(bytes));
}
