/*
 * Converts OLE automation dates to and from QDate by day only: non-finite or out-of-range values
 * give an invalid date, the fraction is cut toward zero (-1.25 gives 1899-12-29), and an invalid
 * QDate gives 0.
 */
#include "oledate.h"

#include <cmath>

namespace UpdateAgent {

namespace {
const QDate kEpoch(1899, 12, 30);
// 0100-01-01 and 9999-12-31 as OLE dates.
constexpr double kMinimum = -657434.0;
constexpr double kMaximum = 2958465.99999999;
} // namespace

QDate oleDateToDate(double value, bool *ok)
{
    const bool valid = std::isfinite(value) && value >= kMinimum && value <= kMaximum;
    if (ok)
        *ok = valid;
    if (!valid)
        return QDate();
    return kEpoch.addDays(static_cast<qint64>(std::trunc(value)));
}

double dateToOleDate(const QDate &date)
{
    return date.isValid() ? static_cast<double>(kEpoch.daysTo(date)) : 0.0;
}

} // namespace UpdateAgent
