/*
 * Implements the reference counting and interface lookup of the notification sink. QueryInterface
 * hands out the sink itself with one more reference, and Release deletes the object when the count
 * falls to zero.
 */
#include "baseobjectsink.h"

namespace veltan {
namespace core {
namespace win {

using namespace Platform::Wmi;

HRESULT BaseObjectSink::QueryInterface(Iid iid, void **object)
{
    if (!object)
        return InvalidArgument;
    if (iid == Iid::Unknown || iid == Iid::WbemObjectSink) {
        *object = static_cast<IWbemObjectSink *>(this);
        AddRef();
        return Ok;
    }
    *object = nullptr;
    return NoInterface;
}

uint32_t BaseObjectSink::AddRef()
{
    return uint32_t(++m_refs);
}

uint32_t BaseObjectSink::Release()
{
    // The value returned by the decrement itself decides the deletion, not a second read, so only
    // one releaser sees zero.
    const int left = --m_refs;
    if (left == 0)
        delete this;
    return uint32_t(left);
}

HRESULT BaseObjectSink::SetStatus(int32_t flags, HRESULT result, const QString &param,
                                  IWbemClassObject *object)
{
    Q_UNUSED(flags);
    Q_UNUSED(result);
    Q_UNUSED(param);
    Q_UNUSED(object);
    return Ok;
}

} // namespace win
} // namespace core
} // namespace veltan
