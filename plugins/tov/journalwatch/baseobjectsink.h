#pragma once

#include "eventlogwmi.h"

#include <QObject>

#include <atomic>

namespace veltan {
namespace core {
namespace win {

// A reference-counted notification sink: it starts with no reference and
// deletes itself when the last one is released. Subclasses handle the
// indicated objects.
class BaseObjectSink : public QObject, public Platform::Wmi::IWbemObjectSink
{
    Q_OBJECT
public:
    BaseObjectSink() = default;

    Platform::Wmi::HRESULT QueryInterface(Platform::Wmi::Iid iid, void **object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    // Accepts every status and changes nothing.
    Platform::Wmi::HRESULT SetStatus(int32_t flags, Platform::Wmi::HRESULT result,
                                     const QString &param,
                                     Platform::Wmi::IWbemClassObject *object) override;

    int referenceCount() const { return m_refs.load(); }

protected:
    ~BaseObjectSink() override = default;

private:
    std::atomic<int> m_refs{0};
};

} // namespace win
} // namespace core
} // namespace veltan
