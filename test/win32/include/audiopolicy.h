// Stand-in for audiopolicy.h: the session manager, its enumerator and the
// per-session control and volume interfaces.
#pragma once

#include <audioclient.h>
#include <windows.h>

enum AudioSessionState { AudioSessionStateInactive, AudioSessionStateActive, AudioSessionStateExpired };

struct ISimpleAudioVolume : IUnknown {
  // sim.cpp takes 0.0 to 1.0 inclusive and answers E_INVALIDARG to the rest, such as 1.5 or NaN.
  // EventContext may be null; it is handed on to listeners, so a client can recognise its own
  // change.
  virtual HRESULT STDMETHODCALLTYPE SetMasterVolume(float fLevel, LPCGUID EventContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMasterVolume(float* pfLevel) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetMute(BOOL bMute, LPCGUID EventContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMute(BOOL* pbMute) = 0;
};

enum AudioSessionDisconnectReason {
  DisconnectReasonDeviceRemoval,
  DisconnectReasonServerShutdown,
  DisconnectReasonFormatChanged,
  DisconnectReasonSessionLogoff,
  DisconnectReasonSessionDisconnected,
  DisconnectReasonExclusiveModeOverride,
};

// Implemented by the client; the service calls it on a thread of its own.
struct IAudioSessionEvents : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OnDisplayNameChanged(LPCWSTR NewDisplayName, LPCGUID EventContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnIconPathChanged(LPCWSTR NewIconPath, LPCGUID EventContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnSimpleVolumeChanged(float NewVolume, BOOL NewMute, LPCGUID EventContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnChannelVolumeChanged(DWORD ChannelCount, float NewChannelVolumeArray[],
                                                           DWORD ChangedChannel, LPCGUID EventContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnGroupingParamChanged(LPCGUID NewGroupingParam, LPCGUID EventContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnStateChanged(AudioSessionState NewState) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnSessionDisconnected(AudioSessionDisconnectReason DisconnectReason) = 0;
};

struct IAudioSessionControl : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetState(AudioSessionState* pRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR* pRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIconPath(LPWSTR* pRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents* NewNotifications) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents* NewNotifications) = 0;
};

// Implemented by the client: a session was created on the endpoint.
struct IAudioSessionNotification : IUnknown {
  // NewSession is borrowed for the call: a client that keeps it must call AddRef before returning.
  virtual HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl* NewSession) = 0;
};

struct IAudioSessionControl2 : IAudioSessionControl {
  virtual HRESULT STDMETHODCALLTYPE GetSessionIdentifier(LPWSTR* pRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSessionInstanceIdentifier(LPWSTR* pRetVal) = 0;
  // A session of several processes answers AUDCLNT_S_NO_SINGLE_PROCESS, which passes SUCCEEDED and
  // still fills in a process id; a test for S_OK alone would treat it as a failure.
  virtual HRESULT STDMETHODCALLTYPE GetProcessId(DWORD* pRetVal) = 0;
  // The answer is the status itself: S_OK for yes, S_FALSE for no. Both pass SUCCEEDED, so compare
  // with S_OK.
  virtual HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDuckingPreference(BOOL optOut) = 0;
};

struct IAudioSessionEnumerator : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetCount(int* SessionCount) = 0;
  // Despite its name, SessionCount is a zero-based index: after a count of 3, the valid values are
  // 0 to 2, and sim.cpp answers E_INVALIDARG to others.
  virtual HRESULT STDMETHODCALLTYPE GetSession(int SessionCount, IAudioSessionControl** Session) = 0;
};

struct IAudioSessionManager : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetAudioSessionControl(LPCGUID AudioSessionGuid, DWORD StreamFlags,
                                                           IAudioSessionControl** SessionControl) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSimpleAudioVolume(LPCGUID AudioSessionGuid, DWORD StreamFlags,
                                                         ISimpleAudioVolume** AudioVolume) = 0;
};

struct IAudioSessionManager2 : IAudioSessionManager {
  virtual HRESULT STDMETHODCALLTYPE GetSessionEnumerator(IAudioSessionEnumerator** SessionEnum) = 0;
  // Registering is not enough: new sessions are announced only after GetCount has succeeded on an
  // enumerator from this same manager.
  virtual HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification* SessionNotification) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification* SessionNotification) = 0;
};
