/*
 * Describes one file verdict row as a QDjango model. Each property is a column, sha1 is the unique
 * non-null primary key, and certificate may be stored as NULL. The four verdict columns take only
 * Verdict values through storeVerdict, so they hold 1 to 4 whether set by callers or by QDjango
 * loading a row through the same setters.
 */
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QDjangoModel.h>
#include <QString>

namespace Orm {
namespace Models {
namespace FileRating {

// A file verdict kept for the resident service; the library only creates
// the table.
class FileRating : public QDjangoModel
{
    Q_OBJECT
    Q_PROPERTY(QString path READ path WRITE setPath)
    Q_PROPERTY(QString crc32 READ crc32 WRITE setCrc32)
    Q_PROPERTY(QString sha1 READ sha1 WRITE setSha1)
    Q_PROPERTY(int adminVerdict READ adminVerdict WRITE setAdminVerdict)
    Q_PROPERTY(int userVerdict READ userVerdict WRITE setUserVerdict)
    Q_PROPERTY(int veltanVerdict READ veltanVerdict WRITE setVeltanVerdict)
    Q_PROPERTY(QDateTime veltanVerdictDate READ veltanVerdictDate WRITE setVeltanVerdictDate)
    Q_PROPERTY(int actualVerdict READ actualVerdict WRITE setActualVerdict)
    Q_PROPERTY(bool isGlobal READ isGlobal WRITE setIsGlobal)
    Q_PROPERTY(bool isExists READ isExists WRITE setIsExists)
    Q_PROPERTY(double size READ size WRITE setSize)
    Q_PROPERTY(double sizeOnDisk READ sizeOnDisk WRITE setSizeOnDisk)
    Q_PROPERTY(QDateTime createdDateUtc READ createdDateUtc WRITE setCreatedDateUtc)
    Q_PROPERTY(QDateTime modifiedDateUtc READ modifiedDateUtc WRITE setModifiedDateUtc)
    Q_PROPERTY(QDateTime accessedDateUtc READ accessedDateUtc WRITE setAccessedDateUtc)
    Q_PROPERTY(QString version READ version WRITE setVersion)
    Q_PROPERTY(QByteArray certificate READ certificate WRITE setCertificate)
    Q_CLASSINFO("sha1", "primary_key=true unique=true null=false")
    Q_CLASSINFO("certificate", "null=true")

public:
    // Values run from 1 to 4; storeVerdict uses kNone and kUntrust as its inclusive bounds, so a
    // value added after kUntrust would also need that bound moved.
    enum Verdict { kNone = 1, kTrust = 2, kUnknown = 3, kUntrust = 4 };
    // Registers the names with the meta-object system, so a Verdict converts to and from its name
    // through QMetaEnum.
    Q_ENUM(Verdict)

    explicit FileRating(QObject *parent = nullptr) : QDjangoModel(parent) {}

    QString path() const { return m_path; }
    void setPath(const QString &value) { m_path = value; }
    QString crc32() const { return m_crc32; }
    void setCrc32(const QString &value) { m_crc32 = value; }
    QString sha1() const { return m_sha1; }
    void setSha1(const QString &value) { m_sha1 = value; }
    int adminVerdict() const { return m_adminVerdict; }
    // Goes through storeVerdict like the other verdict setters, so a stored number outside 1 to 4
    // leaves the current value instead.
    void setAdminVerdict(int value) { storeVerdict(&m_adminVerdict, value); }
    int userVerdict() const { return m_userVerdict; }
    void setUserVerdict(int value) { storeVerdict(&m_userVerdict, value); }
    int veltanVerdict() const { return m_veltanVerdict; }
    void setVeltanVerdict(int value) { storeVerdict(&m_veltanVerdict, value); }
    QDateTime veltanVerdictDate() const { return m_veltanVerdictDate; }
    void setVeltanVerdictDate(const QDateTime &value) { m_veltanVerdictDate = value; }
    int actualVerdict() const { return m_actualVerdict; }
    void setActualVerdict(int value) { storeVerdict(&m_actualVerdict, value); }
    bool isGlobal() const { return m_isGlobal; }
    void setIsGlobal(bool value) { m_isGlobal = value; }
    bool isExists() const { return m_isExists; }
    void setIsExists(bool value) { m_isExists = value; }
    double size() const { return m_size; }
    void setSize(double value) { m_size = value; }
    double sizeOnDisk() const { return m_sizeOnDisk; }
    void setSizeOnDisk(double value) { m_sizeOnDisk = value; }
    QDateTime createdDateUtc() const { return m_createdDateUtc; }
    void setCreatedDateUtc(const QDateTime &value) { m_createdDateUtc = value; }
    QDateTime modifiedDateUtc() const { return m_modifiedDateUtc; }
    void setModifiedDateUtc(const QDateTime &value) { m_modifiedDateUtc = value; }
    QDateTime accessedDateUtc() const { return m_accessedDateUtc; }
    void setAccessedDateUtc(const QDateTime &value) { m_accessedDateUtc = value; }
    QString version() const { return m_version; }
    void setVersion(const QString &value) { m_version = value; }
    QByteArray certificate() const { return m_certificate; }
    void setCertificate(const QByteArray &value) { m_certificate = value; }

private:
    // Only the four verdicts are stored; anything else leaves the column.
    static void storeVerdict(int *column, int value)
    {
        // Example: setUserVerdict(4) stores kUntrust; setUserVerdict(0) or setUserVerdict(5)
        // leaves the column as it was, which is kNone on a new object.
        if (value >= kNone && value <= kUntrust)
            *column = value;
    }

    QString m_path;
    QString m_crc32;
    QString m_sha1;
    // Every verdict starts as kNone (1), not 0.
    int m_adminVerdict = kNone;
    int m_userVerdict = kNone;
    int m_veltanVerdict = kNone;
    // Date fields start as an invalid QDateTime until set.
    QDateTime m_veltanVerdictDate;
    int m_actualVerdict = kNone;
    bool m_isGlobal = false;
    bool m_isExists = false;
    double m_size = 0;
    double m_sizeOnDisk = 0;
    QDateTime m_createdDateUtc;
    QDateTime m_modifiedDateUtc;
    QDateTime m_accessedDateUtc;
    QString m_version;
    QByteArray m_certificate;
};

} // namespace FileRating
} // namespace Models
} // namespace Orm
