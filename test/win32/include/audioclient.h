// Stand-in for audioclient.h: the audio client's statuses.
#pragma once

#include <windows.h>

#define AUDCLNT_S_NO_SINGLE_PROCESS ((HRESULT)0x0889000DL)
#define AUDCLNT_E_DEVICE_INVALIDATED ((HRESULT)0x88890004L)
#define AUDCLNT_E_SERVICE_NOT_RUNNING ((HRESULT)0x88890010L)
