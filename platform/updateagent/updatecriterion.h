#pragma once

// A search criterion of the update agent: terms "IsInstalled=0|1",
// "Type='Software'|'Driver'" and "UpdateID='<id>'", joined by "and" (binds
// first) and "or". Names and keywords are matched without regard to case,
// values in quotes end at the next quote. Anything else is not a valid
// criterion.

#include <QList>
#include <QSet>
#include <QString>

namespace UpdateAgent {

struct UpdateRecord;

class UpdateCriterion
{
public:
    // False with *error set when the text is not a valid criterion.
    bool parse(const QString &text, QString *error = nullptr);
    bool matches(const UpdateRecord &update, bool installed) const;

private:
    enum class Field { IsInstalled, Type, UpdateId };
    struct Term
    {
        Field field;
        QString value;
    };
    // Alternatives (or) of conjunctions (and).
    QList<QList<Term>> m_alternatives;
    // Alternatives that are one UpdateID term of ASCII text, looked up at
    // once: lower case in m_ids, as written in m_idTexts.
    QSet<QString> m_ids;
    QList<QString> m_idTexts;
};

} // namespace UpdateAgent
