// The maker's private key through the platform's cryptography: PEM files
// read and written, catalogue files signed, new keys made.
#include "publish/Signing.h"

#include "net/CngHandles.h"
#include "net/Crypto.h"

#include <windows.h>

#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <vector>

// Wine's crypt32 has no X509_ECC_PRIVATE_KEY, PKCS_PRIVATE_KEY_INFO or
// X509_ECC_SIGNATURE encoder, so the key and signature structures are taken
// apart and put together from their generic pieces (sequence, integer, octet
// string, bit string), which Windows and Wine both have.

namespace {

constexpr size_t kCoordinate = 32;
// DER of the object identifier of the curve prime256v1 (1.2.840.10045.3.1.7).
const unsigned char kP256Curve[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr char kEcPublicKeyOid[] = "1.2.840.10045.2.1";
constexpr char kP256CurveOid[] = "1.2.840.10045.3.1.7";
// Context-specific tags of the SEC1 structure: [0] parameters, [1] public key.
constexpr unsigned char kParametersTag = 0xA0;
constexpr unsigned char kPublicKeyTag = 0xA1;

/// Frees what crypt32 allocated with CRYPT_DECODE_ALLOC_FLAG.
template <typename T>
struct Decoded {
    T* value = nullptr;
    ~Decoded() { LocalFree(value); }
};

template <typename T>
bool Decode(LPCSTR type, const std::string& der, Decoded<T>& out)
{
    DWORD size = 0;
    return CryptDecodeObjectEx(X509_ASN_ENCODING, type, reinterpret_cast<const BYTE*>(der.data()),
                               static_cast<DWORD>(der.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr, &out.value,
                               &size) != FALSE;
}

std::string Encode(LPCSTR type, const void* structure)
{
    BYTE* encoded = nullptr;
    DWORD size = 0;
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, type, structure, CRYPT_ENCODE_ALLOC_FLAG, nullptr, &encoded, &size))
        return std::string();
    std::string out(reinterpret_cast<const char*>(encoded), size);
    LocalFree(encoded);
    return out;
}

std::string BlobText(const CRYPT_DER_BLOB& blob)
{
    return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
}

std::vector<std::string> SequenceElements(const std::string& der)
{
    std::vector<std::string> elements;
    Decoded<CRYPT_SEQUENCE_OF_ANY> sequence;
    if (Decode(X509_SEQUENCE_OF_ANY, der, sequence))
        for (DWORD i = 0; i < sequence.value->cValue; ++i)
            elements.push_back(BlobText(sequence.value->rgValue[i]));
    return elements;
}

std::string EncodeSequence(const std::vector<std::string>& elements)
{
    std::vector<CRYPT_DER_BLOB> blobs;
    for (const std::string& element : elements)
        blobs.push_back({static_cast<DWORD>(element.size()),
                         reinterpret_cast<BYTE*>(const_cast<char*>(element.data()))});
    CRYPT_SEQUENCE_OF_ANY sequence = {static_cast<DWORD>(blobs.size()), blobs.data()};
    return Encode(X509_SEQUENCE_OF_ANY, &sequence);
}

// The explicit context-specific tags of SEC1 hold at most a few dozen bytes:
// the short length form covers them.
std::string ExplicitContent(const std::string& der, unsigned char tag)
{
    if (der.size() < 2 || static_cast<unsigned char>(der[0]) != tag || static_cast<unsigned char>(der[1]) >= 0x80 ||
        static_cast<size_t>(static_cast<unsigned char>(der[1])) != der.size() - 2)
        return std::string();
    return der.substr(2);
}

std::string ExplicitTagged(unsigned char tag, const std::string& content)
{
    if (content.size() >= 0x80)
        return std::string();
    return std::string(1, static_cast<char>(tag)) + static_cast<char>(content.size()) + content;
}

std::string ObjectIdentifier(const std::string& der)
{
    Decoded<LPSTR> oid;
    return Decode(X509_OBJECT_IDENTIFIER, der, oid) && *oid.value ? std::string(*oid.value) : std::string();
}

/// ECPrivateKey of SEC1: version 1, the scalar, [0] the curve, [1] the point.
bool ParseSec1(const std::string& der, SigningKey& key, std::string& error)
{
    std::vector<std::string> elements = SequenceElements(der);
    if (elements.size() < 2) {
        error = "not an EC private key";
        return false;
    }
    Decoded<CRYPT_DATA_BLOB> scalar;
    if (!Decode(X509_OCTET_STRING, elements[1], scalar) || scalar.value->cbData != kCoordinate) {
        error = "not a P-256 private key";
        return false;
    }
    key.d.assign(reinterpret_cast<const char*>(scalar.value->pbData), kCoordinate);
    key.x.clear();
    for (size_t i = 2; i < elements.size(); ++i) {
        const std::string& element = elements[i];
        if (!element.empty() && static_cast<unsigned char>(element[0]) == kParametersTag) {
            std::string curve = ExplicitContent(element, kParametersTag);
            if (curve != std::string(reinterpret_cast<const char*>(kP256Curve), sizeof kP256Curve)) {
                error = "the key is not on the curve prime256v1 (P-256)";
                return false;
            }
        } else if (!element.empty() && static_cast<unsigned char>(element[0]) == kPublicKeyTag) {
            Decoded<CRYPT_BIT_BLOB> point;
            if (!Decode(X509_BITS, ExplicitContent(element, kPublicKeyTag), point) ||
                point.value->cbData != 1 + 2 * kCoordinate || point.value->pbData[0] != 0x04) {
                error = "the key's public point is not an uncompressed P-256 point";
                return false;
            }
            key.x.assign(reinterpret_cast<const char*>(point.value->pbData + 1), kCoordinate);
            key.y.assign(reinterpret_cast<const char*>(point.value->pbData + 1 + kCoordinate), kCoordinate);
        }
    }
    // The platform imports a private key only together with its public point.
    if (key.x.empty()) {
        error = "the key file holds no public key (write it with openssl ecparam or openssl ec)";
        return false;
    }
    return true;
}

/// PrivateKeyInfo of PKCS#8: version, {ecPublicKey, curve}, the SEC1 key.
bool ParsePkcs8(const std::string& der, SigningKey& key, std::string& error)
{
    std::vector<std::string> elements = SequenceElements(der);
    std::vector<std::string> algorithm = elements.size() >= 3 ? SequenceElements(elements[1]) : elements;
    if (elements.size() < 3 || algorithm.size() != 2 || ObjectIdentifier(algorithm[0]) != kEcPublicKeyOid) {
        error = "not an EC private key";
        return false;
    }
    if (ObjectIdentifier(algorithm[1]) != kP256CurveOid) {
        error = "the key is not on the curve prime256v1 (P-256)";
        return false;
    }
    Decoded<CRYPT_DATA_BLOB> inner;
    if (!Decode(X509_OCTET_STRING, elements[2], inner)) {
        error = "not an EC private key";
        return false;
    }
    return ParseSec1(BlobText(*inner.value), key, error);
}

/// The base64 between a BEGIN and END line of that label; false when absent.
bool PemBody(const std::string& pem, const std::string& label, std::string& der)
{
    const std::string begin = "-----BEGIN " + label + "-----";
    const std::string end = "-----END " + label + "-----";
    size_t start = pem.find(begin);
    if (start == std::string::npos)
        return false;
    start += begin.size();
    size_t stop = pem.find(end, start);
    if (stop == std::string::npos)
        return false;
    const std::string text = pem.substr(start, stop - start);
    DWORD size = 0;
    if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &size,
                              nullptr, nullptr))
        return false;
    der.assign(size, '\0');
    if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              reinterpret_cast<BYTE*>(&der[0]), &size, nullptr, nullptr))
        return false;
    der.resize(size);
    return true;
}

std::string PublicPoint(const SigningKey& key) { return std::string(1, '\x04') + key.x + key.y; }

} // namespace

bool ParsePrivateKeyPem(const std::string& pem, SigningKey& key, std::string& error)
{
    std::string der;
    if (PemBody(pem, "EC PRIVATE KEY", der))
        return ParseSec1(der, key, error);
    if (PemBody(pem, "PRIVATE KEY", der))
        return ParsePkcs8(der, key, error);
    if (pem.find("ENCRYPTED PRIVATE KEY") != std::string::npos)
        error = "the key is encrypted: write it without a passphrase (openssl ec -in KEY -out PLAIN)";
    else
        error = "no \"-----BEGIN EC PRIVATE KEY-----\" or \"-----BEGIN PRIVATE KEY-----\" block";
    return false;
}

std::string SignData(const SigningKey& key, const std::string& data)
{
    std::string digest = Sha256Of(data);
    CngAlgorithm ecdsa(BCRYPT_ECDSA_P256_ALGORITHM);
    if (digest.empty() || !ecdsa.Get() || key.d.size() != kCoordinate || key.x.size() != kCoordinate ||
        key.y.size() != kCoordinate)
        return std::string();
    BCRYPT_ECCKEY_BLOB header = {BCRYPT_ECDSA_PRIVATE_P256_MAGIC, static_cast<ULONG>(kCoordinate)};
    std::string blob(reinterpret_cast<const char*>(&header), sizeof header);
    blob += key.x + key.y + key.d;
    CngKey handle;
    if (BCryptImportKeyPair(ecdsa.Get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, handle.Out(),
                            reinterpret_cast<PUCHAR>(&blob[0]), static_cast<ULONG>(blob.size()), 0) != 0) {
        SecureZeroMemory(&blob[0], blob.size());
        return std::string();
    }
    SecureZeroMemory(&blob[0], blob.size());
    std::string rs(2 * kCoordinate, '\0');
    ULONG written = 0;
    if (BCryptSignHash(handle.Get(), nullptr, reinterpret_cast<PUCHAR>(&digest[0]), static_cast<ULONG>(digest.size()),
                       reinterpret_cast<PUCHAR>(&rs[0]), static_cast<ULONG>(rs.size()), &written, 0) != 0 ||
        written != rs.size())
        return std::string();
    // The exact DER the launcher reads: an s in the upper half goes down to n - s.
    return DerOfSignature(rs);
}

std::string PublicKeyText(const SigningKey& key)
{
    std::string point = PublicPoint(key);
    static char algorithm[] = szOID_ECC_PUBLIC_KEY;
    CERT_PUBLIC_KEY_INFO info = {};
    info.Algorithm.pszObjId = algorithm;
    info.Algorithm.Parameters.cbData = sizeof kP256Curve;
    info.Algorithm.Parameters.pbData = const_cast<BYTE*>(kP256Curve);
    info.PublicKey.cbData = static_cast<DWORD>(point.size());
    info.PublicKey.pbData = reinterpret_cast<BYTE*>(&point[0]);
    std::string der = Encode(X509_PUBLIC_KEY_INFO, &info);
    return der.empty() ? std::string() : EncodeBase64(der);
}

bool PublicKeyFromPem(const std::string& pem, std::string& keyText)
{
    std::string der;
    PublicKey parsed;
    if (!PemBody(pem, "PUBLIC KEY", der) || !ParsePublicKey(EncodeBase64(der), parsed))
        return false;
    keyText = EncodeBase64(der);
    return true;
}

bool GenerateKey(SigningKey& key)
{
    CngAlgorithm ecdsa(BCRYPT_ECDSA_P256_ALGORITHM);
    CngKey handle;
    if (!ecdsa.Get() || BCryptGenerateKeyPair(ecdsa.Get(), handle.Out(), 256, 0) != 0 ||
        BCryptFinalizeKeyPair(handle.Get(), 0) != 0)
        return false;
    std::string blob(sizeof(BCRYPT_ECCKEY_BLOB) + 3 * kCoordinate, '\0');
    ULONG written = 0;
    if (BCryptExportKey(handle.Get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, reinterpret_cast<PUCHAR>(&blob[0]),
                        static_cast<ULONG>(blob.size()), &written, 0) != 0 ||
        written != blob.size())
        return false;
    const size_t at = sizeof(BCRYPT_ECCKEY_BLOB);
    key.x = blob.substr(at, kCoordinate);
    key.y = blob.substr(at + kCoordinate, kCoordinate);
    key.d = blob.substr(at + 2 * kCoordinate, kCoordinate);
    SecureZeroMemory(&blob[0], blob.size());
    return true;
}

std::string PrivateKeyPem(const SigningKey& key)
{
    int version = 1;
    CRYPT_DATA_BLOB scalar = {static_cast<DWORD>(key.d.size()),
                              reinterpret_cast<BYTE*>(const_cast<char*>(key.d.data()))};
    std::string point = PublicPoint(key);
    CRYPT_BIT_BLOB bits = {static_cast<DWORD>(point.size()), reinterpret_cast<BYTE*>(&point[0]), 0};
    std::string encodedBits = Encode(X509_BITS, &bits);
    std::vector<std::string> elements = {
        Encode(X509_INTEGER, &version), Encode(X509_OCTET_STRING, &scalar),
        ExplicitTagged(kParametersTag, std::string(reinterpret_cast<const char*>(kP256Curve), sizeof kP256Curve)),
        encodedBits.empty() ? std::string() : ExplicitTagged(kPublicKeyTag, encodedBits)};
    for (const std::string& element : elements)
        if (element.empty())
            return std::string();
    std::string der = EncodeSequence(elements);
    for (std::string& element : elements)
        SecureZeroMemory(&element[0], element.size());
    if (der.empty())
        return std::string();
    std::string base64 = EncodeBase64(der);
    SecureZeroMemory(&der[0], der.size());
    std::string pem = "-----BEGIN EC PRIVATE KEY-----\n";
    for (size_t at = 0; at < base64.size(); at += 64)
        pem += base64.substr(at, 64) + "\n";
    pem += "-----END EC PRIVATE KEY-----\n";
    return pem;
}
