// Stand-in for Core Audio's hardware interface (AudioHardware.h,
// AudioHardwareBase.h): the AudioObject calls, the property addresses and
// the statuses, with Apple's names, types and values.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The widths are fixed because property data crosses the calls below as untyped bytes with a byte
// count: a caller's sizeof has to come out at 4 for these on any platform that compiles the
// header.
typedef int32_t OSStatus;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef float Float32;
// Devices, processes and the system object share this one ID type, so the compiler cannot catch
// one being passed for another.
typedef UInt32 AudioObjectID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

// All three fields together pick a property. 'volm' at output scope with element 0 is the main
// volume, with element 1 that of the first channel, and the two are read, set and listened to
// separately.
typedef struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

// One call can report several changes, so a listener has to walk all inNumberAddresses entries. It
// gets addresses but no values, and must query for the new state. inClientData is the pointer
// given at registration, which therefore has to stay valid while calls can still arrive.
typedef OSStatus (*AudioObjectPropertyListenerProc)(AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                                    const AudioObjectPropertyAddress* inAddresses, void* inClientData);

enum {
  kAudioObjectUnknown = 0,
  kAudioObjectSystemObject = 1,
};

enum {
  // Each code packs four ASCII characters, the first in the highest byte: 'g' 0x67, 'l' 0x6C, 'o'
  // 0x6F, 'b' 0x62. In hex the value does not depend on how a compiler packs a multi-character
  // literal.
  kAudioObjectPropertyScopeGlobal = 0x676C6F62,  // 'glob'
  kAudioObjectPropertyScopeInput = 0x696E7074,   // 'inpt'
  kAudioObjectPropertyScopeOutput = 0x6F757470,  // 'outp'
  kAudioObjectPropertyElementMain = 0,
  kAudioObjectPropertyName = 0x6C6E616D,  // 'lnam'
};

enum {
  // A list of AudioObjectIDs with no count of its own: the byte size divided by 4 gives it, so 12
  // bytes are three devices.
  kAudioHardwarePropertyDevices = 0x64657623,              // 'dev#'
  kAudioHardwarePropertyDefaultInputDevice = 0x64496E20,   // 'dIn '
  kAudioHardwarePropertyDefaultOutputDevice = 0x644F7574,  // 'dOut'
  kAudioHardwarePropertyProcessObjectList = 0x70727323,    // 'prs#', macOS 14
  kAudioDevicePropertyDeviceUID = 0x75696420,              // 'uid '
  kAudioDevicePropertyStreams = 0x73746D23,                // 'stm#'
  kAudioDevicePropertyVolumeScalar = 0x766F6C6D,           // 'volm'
  kAudioDevicePropertyMute = 0x6D757465,                   // 'mute'
  kAudioProcessPropertyPID = 0x70706964,                   // 'ppid'
  kAudioProcessPropertyBundleID = 0x70626964,              // 'pbid'
  kAudioProcessPropertyDevices = 0x70647623,               // 'pdv#'
  kAudioProcessPropertyIsRunningOutput = 0x7069726F,       // 'piro'
  kAudioProcessPropertyIsRunningInput = 0x70697269,        // 'piri'
  kAudioProcessPropertyIsRunning = 0x7069723F,             // 'pir?'
  kAudioHardwarePropertyRunLoop = 0x726E6C70,              // 'rnlp' (AudioHardwareDeprecated.h)
  kAudioHardwarePropertyServiceRestarted = 0x73727374,     // 'srst'
  // The pid goes in as the qualifier of the read, not in the address; the answer is an object ID.
  kAudioHardwarePropertyTranslatePIDToProcessObject = 0x69643270,  // 'id2p'
  // Two UInt32 channel numbers, left then right, usable as mElement in a volume or mute address.
  kAudioDevicePropertyPreferredChannelsForStereo = 0x64636832,     // 'dch2'
  kAudioDevicePropertyDeviceHasChanged = 0x64696666,               // 'diff'
};

enum {
  // Zero is the one success. The first byte of each error code is below 0x80, so the codes stay
  // positive in the signed OSStatus; a test for "less than zero" would miss them.
  kAudioHardwareNoError = 0,
  kAudioHardwareNotRunningError = 0x73746F70,            // 'stop'
  kAudioHardwareUnspecifiedError = 0x77686174,           // 'what'
  kAudioHardwareUnknownPropertyError = 0x77686F3F,       // 'who?'
  kAudioHardwareBadPropertySizeError = 0x2173697A,       // '!siz'
  kAudioHardwareIllegalOperationError = 0x6E6F7065,      // 'nope'
  kAudioHardwareBadObjectError = 0x216F626A,             // '!obj'
  kAudioHardwareBadDeviceError = 0x21646576,             // '!dev'
  kAudioHardwareUnsupportedOperationError = 0x756E6F70,  // 'unop'
};

Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress);
OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable);
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize);
// ioDataSize goes in as the room at outData and comes back as the bytes written, so it must be set
// again before each reuse.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData);
OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData);
// Removal matches the object, address, function and client data together, so all four must equal
// those given when adding.
OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData);

#ifdef __cplusplus
}
#endif
