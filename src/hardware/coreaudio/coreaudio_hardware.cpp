#include "hardware/coreaudio/coreaudio_hardware.hpp"

#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// The aggregate description's keys are Core Audio's own dictionary keys, so it is handed over key
// for key, values converted.
static_assert(std::string_view(kAudioAggregateDeviceNameKey) == "name");
static_assert(std::string_view(kAudioAggregateDeviceUIDKey) == "uid");
static_assert(std::string_view(kAudioAggregateDeviceIsPrivateKey) == "private");
static_assert(std::string_view(kAudioAggregateDeviceMainSubDeviceKey) == "master");
static_assert(std::string_view(kAudioAggregateDeviceSubDeviceListKey) == "subdevices");
static_assert(std::string_view(kAudioSubDeviceUIDKey) == "uid");
static_assert(std::string_view(kAudioSubDeviceDriftCompensationKey) == "drift");

// Core Audio reports the size of a string property as that of one CFStringRef, and callers size
// their AudioStringRef slot from that report.
static_assert(sizeof(AudioStringRef) == sizeof(CFStringRef));

struct CFReleaser {
    void operator()(CFTypeRef object) const { CFRelease(object); }
};
// An owned Core Foundation reference (one we created or were handed with ownership).
template <class Ref>
using CFHeld = std::unique_ptr<std::remove_pointer_t<Ref>, CFReleaser>;

bool sameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
    return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

// ---- Listeners ---------------------------------------------------------------------------------

// Core Audio calls a listener procedure on its notification thread, and may be inside a call, or
// about to make one, while the listener is being removed: removal does not wait for it. So Core
// Audio is given a token, never a pointer; the procedure looks the token up here, and a removed
// token finds nothing. Never destroyed, since that thread can call in while the process exits.
class ListenerTable {
public:
    using Notify = std::shared_ptr<const std::function<void()>>;

    std::uintptr_t newToken() {
        std::lock_guard lock(mutex_);
        return next_++;
    }
    void add(std::uintptr_t token, std::function<void()> notify) {
        std::lock_guard lock(mutex_);
        entries_.emplace(token, std::make_shared<const std::function<void()>>(std::move(notify)));
    }
    void remove(std::uintptr_t token) {
        std::lock_guard lock(mutex_);
        entries_.erase(token);
    }
    Notify find(std::uintptr_t token) const {
        std::lock_guard lock(mutex_);
        auto entry = entries_.find(token);
        return entry == entries_.end() ? nullptr : entry->second;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uintptr_t, Notify> entries_;
    std::uintptr_t next_ = 1;  // 0 is never issued, so a null client pointer matches no listener
};

ListenerTable& listeners() {
    static ListenerTable* table = new ListenerTable;
    return *table;
}

void* tokenData(std::uintptr_t token) { return reinterpret_cast<void*>(token); }

// The one procedure registered with Core Audio. Its table entry is called outside the table's lock,
// since it may post to a queue or wake a waiter. Core Audio may merge several changes into one call;
// the addresses are not read, as the router never reads them.
OSStatus onPropertyChanged(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* clientData) {
    if (auto notify = listeners().find(reinterpret_cast<std::uintptr_t>(clientData))) (*notify)();
    return kAudioHardwareNoError;  // the result is unused by Core Audio
}

// ---- Strings -----------------------------------------------------------------------------------

// The whole text of a CFString as UTF-8, every character kept. Nothing only when the string is too
// long for its UTF-8 size to be expressed, which no string that fits in memory is.
std::optional<std::string> utf8Text(CFStringRef text) {
    const CFIndex length = CFStringGetLength(text);
    const CFIndex capacity = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8);
    if (capacity == kCFNotFound) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(capacity), '\0');
    auto* buffer = reinterpret_cast<UInt8*>(bytes.data());
    CFIndex written = 0;
    CFIndex position = 0;
    while (position < length) {
        CFIndex used = 0;
        // With a loss byte of 0 the conversion stops at a character it cannot encode, rather
        // than replacing it.
        position += CFStringGetBytes(text, CFRangeMake(position, length - position), kCFStringEncodingUTF8, 0,
                                     false, buffer + written, capacity - written, &used);
        written += used;
        if (position < length) {
            // Only an unpaired UTF-16 surrogate has no UTF-8 form: it becomes U+FFFD, as ill-formed
            // input does everywhere else in the router. The capacity allows 3 bytes per UTF-16 unit.
            constexpr std::string_view replacement = "\xEF\xBF\xBD";
            if (capacity - written < static_cast<CFIndex>(replacement.size())) break;
            std::memcpy(buffer + written, replacement.data(), replacement.size());
            written += static_cast<CFIndex>(replacement.size());
            position += 1;
        }
    }
    bytes.resize(static_cast<std::size_t>(written));
    return bytes;
}

CFHeld<CFStringRef> cfString(std::string_view text) {
    return CFHeld<CFStringRef>(CFStringCreateWithBytes(kCFAllocatorDefault,
                                                       reinterpret_cast<const UInt8*>(text.data()),
                                                       static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8,
                                                       false));
}

// The string properties the router reads: Core Audio hands each one out as a CFStringRef. 'amst'
// is an aggregate's main sub-device, the one whose clock drives it, by UID.
bool holdsString(AudioObjectPropertySelector selector) {
    return selector == kAudioDevicePropertyDeviceUID || selector == kAudioObjectPropertyName ||
           selector == kAudioAggregateDevicePropertyMainSubDevice;
}

// ---- The aggregate description -----------------------------------------------------------------

CFHeld<CFMutableDictionaryRef> cfDictionary(const JsonObject& object);

// The Core Foundation value of one JSON value: text as CFString, integers and reals as CFNumber,
// booleans as CFBoolean, arrays as CFArray, objects as CFDictionary. Null has no counterpart that
// Core Audio reads, so it (and a member holding it) is left out.
CFHeld<CFTypeRef> cfValue(const JsonValue& value) {
    switch (value.type()) {
    case JsonValue::value_t::string:
        return CFHeld<CFTypeRef>(cfString(value.get_ref<const std::string&>()).release());
    case JsonValue::value_t::number_integer: {
        const std::int64_t number = value.get<std::int64_t>();
        return CFHeld<CFTypeRef>(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &number));
    }
    case JsonValue::value_t::number_unsigned: {
        const std::uint64_t number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            const auto exact = static_cast<std::int64_t>(number);
            return CFHeld<CFTypeRef>(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &exact));
        }
        const auto approximate = static_cast<Float64>(number);
        return CFHeld<CFTypeRef>(CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &approximate));
    }
    case JsonValue::value_t::number_float: {
        const Float64 number = value.get<double>();
        return CFHeld<CFTypeRef>(CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &number));
    }
    case JsonValue::value_t::boolean:
        return CFHeld<CFTypeRef>(CFRetain(value.get<bool>() ? kCFBooleanTrue : kCFBooleanFalse));
    case JsonValue::value_t::array: {
        CFHeld<CFMutableArrayRef> array(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
        if (!array) return nullptr;
        for (const JsonValue& element : value) {
            if (auto converted = cfValue(element)) CFArrayAppendValue(array.get(), converted.get());
        }
        return CFHeld<CFTypeRef>(array.release());
    }
    case JsonValue::value_t::object:
        return CFHeld<CFTypeRef>(cfDictionary(value.get_ref<const JsonObject&>()).release());
    default:
        return nullptr;
    }
}

CFHeld<CFMutableDictionaryRef> cfDictionary(const JsonObject& object) {
    CFHeld<CFMutableDictionaryRef> dictionary(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    if (!dictionary) return nullptr;
    for (const auto& [key, member] : object) {
        auto cfKey = cfString(key);
        auto converted = cfValue(member);
        // The dictionary retains both; ours are released on leaving the loop body.
        if (cfKey && converted) CFDictionarySetValue(dictionary.get(), cfKey.get(), converted.get());
    }
    return dictionary;
}

}  // namespace

CoreAudioHardware::CoreAudioHardware() {
    // kAudioHardwarePropertyRunLoop: by default Core Audio signals notifications through the main
    // thread's run loop, which this process never runs, so no listener would ever be called. NULL
    // makes it use a thread of its own. Nothing can be done if it refuses, so the status is not kept.
    const AudioObjectPropertyAddress runLoop{kAudioHardwarePropertyRunLoop, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    CFRunLoopRef ownThread = nullptr;
    AudioObjectSetPropertyData(kAudioObjectSystemObject, &runLoop, 0, nullptr, sizeof(ownThread), &ownThread);
}

OSStatus CoreAudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                UInt32& outSize) {
    return AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &outSize);
}

OSStatus CoreAudioHardware::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            UInt32& ioSize, void* outData) {
    if (holdsString(address.mSelector)) {
        // 'uid ', 'lnam' and 'amst' come as a CFStringRef that the caller must release (Core Audio's
        // reference: "The caller is responsible for releasing the returned CFObject"). It is turned
        // into text for the caller's AudioStringRef slot and released here.
        CFStringRef text = nullptr;
        UInt32 size = std::min<UInt32>(ioSize, sizeof(text));
        const OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &text);
        if (status != kAudioHardwareNoError) return status;
        CFHeld<CFStringRef> owned(text);
        if (!owned || size != sizeof(text)) return status;  // no string: the slot keeps its preset
        std::optional<std::string> converted = utf8Text(owned.get());
        if (!converted) return kAudioHardwareUnspecifiedError;
        *static_cast<AudioStringRef*>(outData) = std::make_unique<std::string>(std::move(*converted));
        ioSize = sizeof(AudioStringRef);
        return status;
    }

    // Every other value is plain data ('slay' included: an AudioBufferList whose buffers carry no
    // data pointers). Core Audio does not promise to leave the buffer alone when a read fails, so
    // it reads into a copy of the caller's buffer and only a successful read reaches the caller.
    std::vector<std::byte> scratch(ioSize);
    if (ioSize > 0) std::memcpy(scratch.data(), outData, ioSize);
    UInt32 size = ioSize;
    const OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, scratch.data());
    if (status == kAudioHardwareNoError) {
        size = std::min(size, ioSize);
        if (size > 0) std::memcpy(outData, scratch.data(), size);
        ioSize = size;
    }
    return status;
}

OSStatus CoreAudioHardware::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            UInt32 size, const void* data) {
    // The router writes only the aggregate's 'fsiz'. Core Audio may settle on another size than the
    // one written (within the device's range), which is why the router reads it back.
    return AudioObjectSetPropertyData(object, &address, 0, nullptr, size, data);
}

OSStatus CoreAudioHardware::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                DispatchQueue& queue, const PropertyListener& listener) {
    // Core Audio calls the procedure on its notification thread, some time after the change and
    // possibly once for several changes. Each call becomes one task on the queue, and the task runs
    // the listener only if it is still registered by then: removal happens on that same queue, so
    // a call already in flight when the listener is removed never reaches it. The queue is the
    // router's main queue, which lives as long as the process.
    const std::uintptr_t token = listeners().newToken();
    listeners().add(token, [&queue, token, listener] {
        queue.async([token, listener] {
            if (listeners().find(token)) (*listener)();
        });
    });
    const OSStatus status = AudioObjectAddPropertyListener(object, &address, &onPropertyChanged, tokenData(token));
    if (status != kAudioHardwareNoError) {
        listeners().remove(token);
        return status;
    }
    registrations_.push_back({object, address, &queue, listener, token});
    return status;
}

OSStatus CoreAudioHardware::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   DispatchQueue& queue, const PropertyListener& listener) {
    auto match = std::find_if(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
        return r.object == object && sameAddress(r.address, address) && r.queue == &queue &&
               r.listener.get() == listener.get();
    });
    // Not registered here: Core Audio still gives the answer, asked with a client pointer (token 0)
    // that no registration has.
    if (match == registrations_.end())
        return AudioObjectRemovePropertyListener(object, &address, &onPropertyChanged, nullptr);
    const std::uintptr_t token = match->token;
    registrations_.erase(match);
    listeners().remove(token);  // first, so nothing is delivered from here on
    return AudioObjectRemovePropertyListener(object, &address, &onPropertyChanged, tokenData(token));
}

OSStatus CoreAudioHardware::createAggregateDevice(const JsonObject& description, AudioObjectID& outDevice) {
    CFHeld<CFMutableDictionaryRef> dictionary = cfDictionary(description);
    if (!dictionary) return kAudioHardwareUnspecifiedError;  // Core Foundation is out of memory
    // "private" 1: the aggregate belongs to this process. Only this process sees it (it is in this
    // process's 'dev#', no other's), it is not saved, and Core Audio destroys it when the process
    // exits. Creating it changes 'dev#' and notifies its listeners, like any device arriving, and
    // its sub-devices' streams may show up a little after this returns (the router waits for them).
    // A UID that an aggregate still holds makes the creation fail.
    return AudioHardwareCreateAggregateDevice(dictionary.get(), &outDevice);
}

OSStatus CoreAudioHardware::destroyAggregateDevice(AudioObjectID device) {
    // Core Audio's reference: "The actual destruction of the device is asynchronous and may take
    // place after the call to this routine has returned." The device may stay in 'dev#', holding its
    // UID, for a while; the router's next start waits for it to go before it creates its own again.
    return AudioHardwareDestroyAggregateDevice(device);
}

OSStatus CoreAudioHardware::createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                           AudioDeviceIOProcID& outProcID) {
    return AudioDeviceCreateIOProcID(device, proc, clientData, &outProcID);
}

OSStatus CoreAudioHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    return AudioDeviceDestroyIOProcID(device, procID);
}

OSStatus CoreAudioHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    // From here the procedure runs once per IO cycle on Core Audio's real-time IO thread.
    // kAudioDevicePermissionsError ('!hog') means a sub-device is in exclusive use by another
    // process. Input needs microphone access, which macOS asks of the app responsible for this
    // process; when it is denied the inputs deliver silence and no status says so.
    return AudioDeviceStart(device, procID);
}

OSStatus CoreAudioHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    // Core Audio's reference only says "Stops IO for the given AudioDeviceIOProcID". Called off the
    // IO thread, as here, it returns once that procedure is no longer being run. The teardown frees
    // nothing that the procedure reads, so even a late cycle would read valid memory.
    return AudioDeviceStop(device, procID);
}
