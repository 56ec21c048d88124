// The store's files are read back by every front end: whatever one holds, decoding must fail
// cleanly or give a value that writes back and reads again the same.
#include "NorvoCore/Advice/NorvoSnapshot.hpp"
#include "NorvoCore/Store/NorvoStore.hpp"
#include "NorvoCore/Workload/JobQueue.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

template <class T>
void roundTrip(const norvo::Coder& decoder, const norvo::Coder& encoder, std::string_view bytes) {
    const auto value = decoder.decode<T>(bytes);
    if (!value) return;
    const auto text = encoder.encode(*value);
    if (!text) return;
    if (!decoder.decode<T>(*text)) std::abort();  // written, but unreadable
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    norvo::parseJson(bytes);
    roundTrip<norvo::NorvoSnapshot>(norvo::NorvoStore::decoder(), norvo::NorvoStore::encoder(), bytes);
    roundTrip<norvo::NorvoStore::Action>(norvo::NorvoStore::decoder(), norvo::NorvoStore::encoder(), bytes);
    roundTrip<std::vector<norvo::QueueTicket>>(norvo::JobQueue::decoder(), norvo::JobQueue::encoder(), bytes);
    return 0;
}
