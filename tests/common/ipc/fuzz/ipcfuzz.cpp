// Random bytes against the frame reader and the IPC message parsers. Built
// as a libFuzzer target with AGENT_FUZZ=ON (clang), else as a replay program
// that the test suite runs over the seed corpus and a fixed set of random
// inputs.

#include "ipcbinaryextension.h"
#include "ipcclientmessagedispatcher.h"
#include "ipcclientobserver.h"
#include "itransportlayerdelegate.h"

#include "GpbVexaIpc.pb.h"
#include "fenn.pb.h"
#include "kel.pb.h"

#include <QIODevice>

#include <cstdint>
#include <cstring>

namespace {

// Hands the reader the input in pieces, as a socket would.
class Feed : public QIODevice
{
public:
    Feed() { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
    void setLimit(size_t limit) { m_limit = limit; }
    void setData(const uint8_t *data, size_t size)
    {
        m_data = data;
        m_size = size;
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return qint64(qMin(m_limit, m_size) - m_pos); }

protected:
    qint64 readData(char *out, qint64 max) override
    {
        const size_t n = qMin(size_t(max), qMin(m_limit, m_size) - m_pos);
        std::memcpy(out, m_data + m_pos, n);
        m_pos += n;
        return qint64(n);
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const uint8_t *m_data = nullptr;
    size_t m_size = 0;
    size_t m_pos = 0;
    size_t m_limit = 0;
};

template <class Message>
void parse(const char *data, int length)
{
    Message message;
    if (message.ParseFromArray(data, length)) {
        std::string again;
        message.SerializeToString(&again);
        (void)message.DebugString();
    }
}

struct ParsingDelegate : ITransportLayerDelegate
{
    void dataReceived(const char *data, int length, int type) override
    {
        if (type == 110)
            parse<FennIpc::IpcMessage>(data, length);
        else if (type == 111)
            parse<KelIpc::IpcMessage>(data, length);
        else
            observer.onMessageReceived(dispatcher.parse(data, length, type));
    }
    IpcClientMessageDispatcher dispatcher;
    IpcClientObserver observer;
    void reserved(void *, void *) override {}
    void connected() override {}
    void disconnected() override {}
    void error(const char *, int) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte picks the reader's own type and the piece size.
    const quint8 ownType = data[0] % 3 == 0 ? 10 : data[0] % 3 == 1 ? 110 : 111;
    const size_t piece = 1 + data[1] % 64;
    data += 2;
    size -= 2;

    parse<FennIpc::IpcMessage>(reinterpret_cast<const char *>(data), int(size));
    parse<KelIpc::IpcMessage>(reinterpret_cast<const char *>(data), int(size));
    parse<GpbVexaIpc::IpcMessage>(reinterpret_cast<const char *>(data), int(size));

    Feed feed;
    feed.setData(data, size);
    ParsingDelegate delegate;
    IpcBinaryExtension reader;
    for (size_t limit = piece;; limit += piece) {
        feed.setLimit(qMin(limit, size));
        IpcBinaryExtension::ReadResult result;
        do {
            result = reader.readFrames(&feed, &delegate, ownType, 8);
        } while (result == IpcBinaryExtension::ReadResult::BoundReached);
        if (result == IpcBinaryExtension::ReadResult::BadFrame || limit >= size)
            break;
    }
    return 0;
}
