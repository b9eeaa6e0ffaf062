// A small program written for the real wave API, built here unchanged: it
// knows nothing of the machine (PELGAR_MACHINE names the socket). Plays a
// fifth of a second of a 440 Hz tone to the default device in two buffers,
// told by messages to its thread, then records a tenth of a second, told by
// an event.
// Prints what happened; exit 0 when everything did.
#include <windows.h>
#include <mmsystem.h>

#include <math.h>
#include <stdio.h>
#include <string.h>


static int Fail(const char* what, MMRESULT result)
{
    char text[MAXERRORLENGTH];
    waveOutGetErrorTextA(result, text, sizeof(text));
    printf("%s failed: %u %s\n", what, result, text);
    return 1;
}

int main()
{
    WAVEFORMATEX wfx;
    memset(&wfx, 0, sizeof(wfx));
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = 2;
    wfx.nSamplesPerSec = 48000;
    wfx.wBitsPerSample = 16;
    wfx.nBlockAlign = wfx.nChannels * wfx.wBitsPerSample / 8;
    wfx.nAvgBytesPerSec = wfx.nSamplesPerSec * wfx.nBlockAlign;

    printf("devices: %u out, %u in\n", waveOutGetNumDevs(), waveInGetNumDevs());

    HWAVEOUT hwo;
    MMRESULT mr = waveOutOpen(&hwo, WAVE_MAPPER, &wfx, GetCurrentThreadId(), 0, CALLBACK_THREAD);
    if (mr != MMSYSERR_NOERROR)
        return Fail("waveOutOpen", mr);
    static short tone[2][4800 * 2];
    WAVEHDR hdr[2];
    for (int b = 0; b < 2; b++) {
        for (int i = 0; i < 4800; i++) {
            short v = (short)(8000 * sin(2 * 3.14159265 * 440 * (b * 4800 + i) / 48000.0));
            tone[b][2 * i] = tone[b][2 * i + 1] = v;
        }
        memset(&hdr[b], 0, sizeof(WAVEHDR));
        hdr[b].lpData = (LPSTR)tone[b];
        hdr[b].dwBufferLength = sizeof(tone[b]);
        waveOutPrepareHeader(hwo, &hdr[b], sizeof(WAVEHDR));
        if ((mr = waveOutWrite(hwo, &hdr[b], sizeof(WAVEHDR))) != MMSYSERR_NOERROR)
            return Fail("waveOutWrite", mr);
    }
    DWORD start = GetTickCount();
    int done = 0;
    MSG msg;
    while (done < 2 && GetTickCount() - start < 5000) {
        if (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
            if (msg.message == MM_WOM_DONE && (HWAVEOUT)msg.wParam == hwo)
                done++;
        } else {
            Sleep(5);
        }
    }
    MMTIME mmt;
    mmt.wType = TIME_SAMPLES;
    waveOutGetPosition(hwo, &mmt, sizeof(mmt));
    printf("played %u samples in %s\n", mmt.u.sample, done == 2 ? "both buffers" : "not all buffers");
    for (int b = 0; b < 2; b++)
        waveOutUnprepareHeader(hwo, &hdr[b], sizeof(WAVEHDR));
    if ((mr = waveOutClose(hwo)) != MMSYSERR_NOERROR)
        return Fail("waveOutClose", mr);

    HANDLE recorded = CreateEventW(NULL, FALSE, FALSE, NULL);
    HWAVEIN hwi;
    if ((mr = waveInOpen(&hwi, 0, &wfx, (DWORD_PTR)recorded, 0, CALLBACK_EVENT)) != MMSYSERR_NOERROR)
        return Fail("waveInOpen", mr);
    static char captured[4800 * 4];
    WAVEHDR in;
    memset(&in, 0, sizeof(in));
    in.lpData = captured;
    in.dwBufferLength = sizeof(captured);
    waveInPrepareHeader(hwi, &in, sizeof(in));
    waveInAddBuffer(hwi, &in, sizeof(in));
    waveInStart(hwi);
    WaitForSingleObject(recorded, 5000); // the open
    WaitForSingleObject(recorded, 5000); // the buffer
    printf("recorded %u bytes\n", in.dwBytesRecorded);
    waveInReset(hwi);
    waveInUnprepareHeader(hwi, &in, sizeof(in));
    waveInClose(hwi);
    CloseHandle(recorded);
    return done == 2 && mmt.u.sample == 9600 && in.dwBytesRecorded == sizeof(captured) ? 0 : 1;
}
