// The maker's private key: reading the PEM files openssl writes, signing the
// catalogue files with it, and making a new one, all through the platform's
// cryptography (CNG for the key and the signature, crypt32 for the DER forms).
#pragma once

#include <string>

/// An ECDSA P-256 key pair: the private scalar and the public point, 32
/// big-endian bytes each.
struct SigningKey {
    std::string d;
    std::string x;
    std::string y;
};

/// Reads a key as `openssl ecparam -name prime256v1 -genkey -noout` writes it
/// ("-----BEGIN EC PRIVATE KEY-----", SEC1), or in PKCS#8 form ("-----BEGIN
/// PRIVATE KEY-----", unencrypted). On failure error says why.
bool ParsePrivateKeyPem(const std::string& pem, SigningKey& key, std::string& error);

/// The DER-encoded ECDSA signature over the SHA-256 of data, in the one exact
/// form the launcher reads (openssl verifies it too); "" when the platform refuses.
std::string SignData(const SigningKey& key, const std::string& data);

/// The KEY= text of server.dat for the key: base64 of the DER
/// SubjectPublicKeyInfo, as `openssl ec -pubout -outform DER | base64 -w0` prints.
std::string PublicKeyText(const SigningKey& key);

/// The KEY= text of a public key PEM file ("-----BEGIN PUBLIC KEY-----", as
/// `openssl ec -pubout` writes it); false when there is no P-256 key in it.
bool PublicKeyFromPem(const std::string& pem, std::string& keyText);

/// A new key from the platform's generator; false when it fails.
bool GenerateKey(SigningKey& key);

/// The key as a SEC1 PEM file ("-----BEGIN EC PRIVATE KEY-----"), LF line ends.
std::string PrivateKeyPem(const SigningKey& key);
