#pragma once

#include "databaseinterface.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSqlRecord>
#include <QString>
#include <QVariant>

namespace FENN {

// One row of PATCH_MANAGEMENT and the gateway that builds and runs every
// statement on that table. A gateway holds the connection; row objects made
// from query records hold none.
class PatchOp : public QSqlRecord
{
public:
    static const QString TABLE_NAME;

    // Gateway: makes sure the table and its index exist.
    explicit PatchOp(core::DatabaseInterface *connection);
    // Row object from a query record.
    explicit PatchOp(const QSqlRecord &record);
    PatchOp(const PatchOp &) = default;
    PatchOp &operator=(const PatchOp &) = default;

    // Gateway operations. The look-ups answer DB_RECORD_FOUND or
    // DB_RECORD_NOT_FOUND, or the error of a read that failed (a file held
    // by the other process beyond the busy time-out, an I/O error), which
    // says nothing about the rows.
    int getNextScheduledOperation(PatchOp &next);
    int getOperation(const QHash<QString, QVariant> &conditions, PatchOp &out);
    int getOperation(const QString &column, const QString &value, PatchOp &out);
    // The rows, none when the read failed; the second form says DB_OK, or
    // the error of the read.
    QList<PatchOp> getOperations(const QHash<QString, QVariant> &conditions);
    int getOperations(const QHash<QString, QVariant> &conditions, QList<PatchOp> &out);
    int checkProfileOperations();
    int checkActiveProfileOperations();
    // DB_OK when the row was inserted or an equal row is stored already
    // (the row then carries the number of the one stored, entry_ID); the
    // error when the look-up for an equal row failed (nothing stored).
    int insertOperation();
    // DB_OK when the row was stored, else the error of the write, or
    // DB_RECORD_NOT_FOUND when the write reached no row (the row is not in
    // the file now at the path: it went with a file set aside, or with its
    // table): nothing was stored.
    int updateOperation();
    int updateOperations(const QHash<QString, QVariant> &conditions, const QHash<QString, QVariant> &values);
    int deleteOperations(const QHash<QString, QVariant> &conditions);
    int deleteProfileOperations();

    // Accessors.
    QString getTaskId() const;
    void setTaskId(const QString &value);
    void setTaskType(const QString &value);
    QString getLaunchType() const;
    void setLaunchType(const QString &value);
    QString getTimeStamp() const;
    void setTimeStamp(const QString &value);
    QString getOperationType() const;
    void setOperationType(const QString &value);
    QString getOperationState() const;
    void setOperationState(const QString &value);
    QString getExecutionId() const;
    void setExecutionId(const QString &value);
    QByteArray getOperationData() const;
    void setOperationData(const QByteArray &data);
    QString getProcedureId() const;
    QString getUpdateId() const;
    QVariant getColumnValue(const QString &column) const;
    void setColumnValue(const QString &column, const QVariant &value);
    QHash<QString, QVariant> getBindValues() const;
    // Takes every column of the other row; a NULL becomes an empty text,
    // except PROFILE_ID, which stays NULL so that a row written back keeps
    // belonging to no profile.
    void copyValues(const PatchOp &other);
    static QString stringFromNullable(const QVariant &value);

    // The columns in table order, as every walk over all of them goes.
    static const QSqlRecord &prototype();
    QString tableStatement() const { return m_tableStatement; }
    QString indexStatement() const { return m_indexStatement; }

    // Statement texts, public for the tests.
    QString selectStatement() const;
    QString selectStatement(const QHash<QString, QVariant> &conditions) const;
    QString insertStatement() const;
    QString updateStatement(const QHash<QString, QVariant> &conditions,
                            const QHash<QString, QVariant> &values) const;
    QString deleteStatement(const QHash<QString, QVariant> &conditions) const;

private:
    int insert();
    static QStringList conditionList(const QHash<QString, QVariant> &conditions);

    core::DatabaseInterface *m_connection = nullptr;
    QString m_tableStatement;
    QString m_indexStatement;
};

} // namespace FENN
