#include "protocol/Envelope.h"

#include <cstring>

uint8_t g_bEnvelopeOn = 0;
uint8_t g_abHostKeyN[64];
uint8_t g_abHostKeyE[64];
uint8_t g_abHostKeyD[64];
uint8_t g_abModuleKeyN[64];
uint8_t g_abModuleKeyE[64];

// Placeholder until RSA lands: packets travel plain.
void SetEnvelopeOn(bool bOn) { g_bEnvelopeOn = bOn ? 1 : 0; }
bool IsEnvelopeOn() { return g_bEnvelopeOn != 0; }
int LoadHostKey(uint8_t*, uint8_t*, uint8_t*) { return 2; }
int WrapEnvelope() { return 1; }
int OpenEnvelope() { return 0; }
int EncryptBlock(const uint8_t*, int, uint8_t*, int*, const uint8_t*, const uint8_t*) { return 2; }
int DecryptBlock(const uint8_t*, int, uint8_t*, int*, const uint8_t*, const uint8_t*) { return 2; }
int PadBlock(uint8_t*, unsigned, unsigned) { return 2; }
int UnpadBlock(uint8_t*, unsigned, unsigned) { return 2; }
bool RunKeyExchange(CCommunication&) { return false; }
