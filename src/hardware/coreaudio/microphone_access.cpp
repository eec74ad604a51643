// Access to audio input on macOS, through AVFoundation's authorization of capture devices for audio:
// the status, and the request that shows the system's prompt. macOS attributes both to the app
// responsible for this process, the controller that started it, whose access also decides whether
// the inputs carry sound. Without it Core Audio starts all the same and every input delivers zeros.
//
// AVFoundation is Objective-C; this file stays C++ and reaches it through the Objective-C runtime's C
// functions: a class method is a message to the class object, sent with objc_msgSend cast to the
// exact function type of that method, as the runtime requires on every architecture. The request's
// completion handler is a block, laid out here as the blocks ABI describes one, since the compilers
// that build this file need not know blocks.
#include "hardware/coreaudio/coreaudio_hardware.hpp"

#include <Block.h>
#include <CoreFoundation/CoreFoundation.h>
#include <objc/NSObjCRuntime.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <atomic>
#include <string_view>
#include <type_traits>

namespace {

// AVAuthorizationStatus (AVCaptureDevice.h), an NSInteger.
constexpr NSInteger statusNotDetermined = 0;
constexpr NSInteger statusRestricted = 1;
constexpr NSInteger statusDenied = 2;
constexpr NSInteger statusAuthorized = 3;

// The value of AVMediaTypeAudio, an NSString; a CFString is one (toll-free bridged). Made once and
// kept for the life of the process.
id mediaTypeAudio() {
    static const CFStringRef audio = [] {
        constexpr std::string_view text = "soun";
        return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                       static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
    }();
    return reinterpret_cast<id>(const_cast<__CFString*>(audio));
}

// objc_msgSend as a method of this type: the receiver, the selector, then the method's arguments.
template <class Result, class... Arguments>
Result send(id receiver, const char* selector, Arguments... arguments) {
    const auto method = reinterpret_cast<Result (*)(id, SEL, Arguments...)>(objc_msgSend);
    return method(receiver, sel_registerName(selector), arguments...);
}

// What a message to AVFoundation may leave autoreleased is released when this ends: the main thread
// drains no pool of its own, and it asks every few hundred milliseconds for the life of the process.
class AutoreleasePool {
public:
    AutoreleasePool() {
        if (const auto poolClass = reinterpret_cast<id>(objc_getClass("NSAutoreleasePool")))
            pool_ = send<id>(send<id>(poolClass, "alloc"), "init");
    }
    ~AutoreleasePool() {
        if (pool_) send<void>(pool_, "drain");
    }
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;

private:
    id pool_ = nullptr;
};

// AVCaptureDevice, or none when AVFoundation is not loaded.
id captureDeviceClass() { return reinterpret_cast<id>(objc_getClass("AVCaptureDevice")); }

// The person's answer, as the completion handler last recorded it. For a moment after the answer the
// status may still read as not determined; the answer stands in for it until the status moves.
enum Answer : int { noAnswer, granted, refused };
std::atomic<int> answer{noAnswer};

// A block as the blocks ABI lays it out: a global block, which captures nothing, which copying leaves
// where it is, and which is never freed. Its invoke only records the answer: the handler may run on
// any thread, and the router's main queue reads the answer when it next asks for the status.
struct BlockDescriptor {
    unsigned long reserved;
    unsigned long size;
    const char* signature;  // with the flag below
    const char* layout;     // none
};
struct CompletionBlock {
    void* isa;
    int flags;
    int reserved;
    void (*invoke)(CompletionBlock*, BOOL);
    const BlockDescriptor* descriptor;
};
// The layout and flags clang gives a global block literal of this type, on arm64 and x86_64 alike.
static_assert(sizeof(CompletionBlock) == 32 && sizeof(BlockDescriptor) == 32);
constexpr int blockIsGlobal = 1 << 28;
constexpr int blockHasSignature = 1 << 30;

void recordAnswer(CompletionBlock*, BOOL allowed) { answer.store(allowed ? granted : refused); }

// The Objective-C type encoding of void (^)(BOOL): BOOL is 'B' (bool) on arm64, 'c' (signed char) on
// x86_64.
constexpr const char* completionSignature = std::is_same_v<BOOL, bool> ? "v12@?0B8" : "v12@?0c8";
constexpr BlockDescriptor completionDescriptor{0, sizeof(CompletionBlock), completionSignature, nullptr};
CompletionBlock completion{_NSConcreteGlobalBlock, blockIsGlobal | blockHasSignature, 0, recordAnswer,
                           &completionDescriptor};

}  // namespace

MicrophoneAccess CoreAudioHardware::microphoneAccess() {
    // Without AVFoundation there is nothing to ask: routing is not held back on a guess.
    const id captureDevice = captureDeviceClass();
    if (!captureDevice) return MicrophoneAccess::authorized;
    const AutoreleasePool pool;
    const auto status = send<NSInteger>(captureDevice, "authorizationStatusForMediaType:", mediaTypeAudio());
    if (status != statusNotDetermined) answer.store(noAnswer);  // the status has caught up with it
    switch (status) {
    case statusAuthorized: return MicrophoneAccess::authorized;
    case statusDenied: return MicrophoneAccess::denied;
    case statusRestricted: return MicrophoneAccess::restricted;
    default: break;
    }
    switch (answer.load()) {
    case granted: return MicrophoneAccess::authorized;
    case refused: return MicrophoneAccess::denied;
    default: return MicrophoneAccess::notDetermined;
    }
}

void CoreAudioHardware::requestMicrophoneAccess() {
    // Returns at once; macOS shows its prompt in the name of the responsible app (once: while the
    // person has not answered, a further request waits for the same answer) and calls the handler
    // with the answer, on a thread of its own.
    const id captureDevice = captureDeviceClass();
    if (!captureDevice) return;
    const AutoreleasePool pool;
    send<void>(captureDevice, "requestAccessForMediaType:completionHandler:", mediaTypeAudio(),
               reinterpret_cast<id>(&completion));
}
