#include "SimEnvelope.h"

// No RSA in the core yet: the module refuses the key exchange and stays plain.
struct CSimEnvelope::Keys {};

CSimEnvelope::CSimEnvelope(uint64_t) : m_keys(std::make_unique<Keys>()) {}
CSimEnvelope::~CSimEnvelope() = default;

bool CSimEnvelope::Available() const { return false; }
void CSimEnvelope::ModuleKey(uint8_t*, uint8_t*) const {}
bool CSimEnvelope::SetHostKey(const uint8_t*, const uint8_t*) { return false; }
bool CSimEnvelope::Open(std::vector<uint8_t>*) const { return false; }
bool CSimEnvelope::Wrap(std::vector<uint8_t>*) const { return false; }
