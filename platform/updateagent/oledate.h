#pragma once

#include <QDate>

namespace UpdateAgent {

// OLE automation dates: days since 1899-12-30, the fraction being the time
// of day. Valid from 0100-01-01 to 9999-12-31; the day of a negative value is
// its whole part (-1.25 is 1899-12-29, 06:00).
QDate oleDateToDate(double value, bool *ok = nullptr);
double dateToOleDate(const QDate &date);

} // namespace UpdateAgent
