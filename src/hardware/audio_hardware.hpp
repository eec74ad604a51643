// The one seam between the router and the audio hardware layer: exactly the Core Audio operations
// the router uses, in Core Audio's own terms. Two implementations exist, the Core Audio one on macOS
// and the simulated audio system; start-up picks one and passes it in, and nothing above this
// interface knows which one runs.
#pragma once

#include "hardware/platform_types.hpp"
#include "json/json.hpp"
#include "wire/message_catalogue.hpp"

#include <functional>
#include <memory>
#include <string>

// The queue a property listener is delivered on (a dispatch queue on macOS). The router always
// passes its main queue. async may be called from any thread.
class DispatchQueue {
public:
    virtual ~DispatchQueue() = default;
    virtual void async(std::function<void()> task) = 0;
};

// A property listener. Its identity is the object it points to: removal unregisters exactly the
// listener that was registered, so the caller keeps it.
using PropertyListener = std::shared_ptr<const std::function<void()>>;

// The value of a string property ('uid ', 'lnam'): the layer hands over a text that the caller then
// owns, or none. getPropertyData writes it into a slot of this type, with a size of sizeof(AudioStringRef).
using AudioStringRef = std::unique_ptr<std::string>;

// The process's access to audio input, as the system grants it to the app responsible for it. While
// it is anything but authorized, every input of a running device delivers silence, and no status
// says so.
enum class MicrophoneAccess { authorized, denied, restricted, notDetermined };

// Every operation is called on the router's main queue only, except where it says otherwise.
class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    // AudioObjectGetPropertyDataSize: the byte size of the property's value.
    virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         UInt32& outSize) = 0;
    // AudioObjectGetPropertyData: reads at most ioSize bytes into outData and sets ioSize to the bytes
    // written. A failed read leaves outData as the caller preset it.
    virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     UInt32& ioSize, void* outData) = 0;
    // AudioObjectSetPropertyData.
    virtual OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     UInt32 size, const void* data) = 0;

    // AudioObjectAddPropertyListenerBlock: after each change of the property, listener runs as a
    // task on queue. AudioObjectRemovePropertyListenerBlock: given the same four, unregisters that
    // listener; it is not called again, not even for a change that happened before the removal.
    virtual OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         DispatchQueue& queue, const PropertyListener& listener) = 0;
    virtual OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            DispatchQueue& queue, const PropertyListener& listener) = 0;

    // AudioHardwareCreateAggregateDevice: description is the dictionary of the aggregate (keys
    // "name", "uid", "private", "master", "subdevices"). Success is status 0 and an id not 0.
    virtual OSStatus createAggregateDevice(const JsonObject& description, AudioObjectID& outDevice) = 0;
    // AudioHardwareDestroyAggregateDevice: from its return no IO procedure of the device runs, but the
    // device may stay listed in 'dev#', holding its UID, for a while after.
    virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;

    // AudioDeviceCreateIOProcID / AudioDeviceDestroyIOProcID.
    virtual OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                    AudioDeviceIOProcID& outProcID) = 0;
    virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    // AudioDeviceStart: from now on proc runs every IO cycle on the layer's real-time thread.
    // AudioDeviceStop: returns only when no cycle of that procedure runs any more.
    virtual OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) = 0;

    // The access to audio input granted now; it may change at any time (a person's answer, a change
    // in System Settings).
    virtual MicrophoneAccess microphoneAccess() = 0;
    // Asks the person for access (the system's prompt), on behalf of the app responsible for the
    // process; returns at once, and the answer shows in microphoneAccess when it comes.
    virtual void requestMicrophoneAccess() = 0;

    // How the messages put this system's name, statuses and settings to a person. Any thread.
    virtual const protocol::SystemWording& wording() const = 0;
};
