// The encrypted envelope around packets, and the key exchange that turns it on.
#pragma once

#include <cstdint>

extern uint8_t g_bEnvelopeOn;
extern uint8_t g_abHostKeyN[64];
extern uint8_t g_abHostKeyE[64];
extern uint8_t g_abHostKeyD[64];
extern uint8_t g_abModuleKeyN[64];
extern uint8_t g_abModuleKeyE[64];

void SetEnvelopeOn(bool bOn);
bool IsEnvelopeOn();

// Copies the configured host key (modulus, public, private exponent); 0 or 2.
int LoadHostKey(uint8_t* pbyN, uint8_t* pbyE, uint8_t* pbyD);

// 0 when the packet in g_abPacket was replaced by its envelope, 1 when left plain.
int WrapEnvelope();
// 0 when g_abPacket holds no envelope or it was opened in place, 1 when malformed.
int OpenEnvelope();

int EncryptBlock(const uint8_t* pbyIn, int nInLen, uint8_t* pbyOut, int* pnOutLen,
                 const uint8_t* pbyKeyN, const uint8_t* pbyKeyE);
int DecryptBlock(const uint8_t* pbyIn, int nInLen, uint8_t* pbyOut, int* pnOutLen,
                 const uint8_t* pbyKeyN, const uint8_t* pbyKeyD);
int PadBlock(uint8_t* pbyBuf, unsigned n, unsigned size);
int UnpadBlock(uint8_t* pbyBuf, unsigned len, unsigned n);

class CCommunication;
// Runs the key exchange over an open link; true when the envelope is now on.
bool RunKeyExchange(CCommunication& comm);
