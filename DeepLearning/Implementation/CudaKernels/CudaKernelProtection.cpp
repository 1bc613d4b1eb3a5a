/*
 * Encrypts CUDA kernel source into signed JSON records and opens such records again.
 * protectCudaKernelRecord() encrypts with AES-256-GCM, adds the parameters and signs the result
 * with Ed25519; openCudaKernelRecord() goes the other way: signature, key check, decryption, then
 * the hash of the source. Both sides build the signed message and the authenticated data with the
 * same two helpers, so those must change together with the saved format. Keys for writing come
 * from one ProcessKeys object made on first use, whereas reading takes its keys from the caller.
 * The collect functions search a whole payload for kernel lists and report on their records
 * without verifying or decrypting them.
 */
#include "DeepLearning/Implementation/CudaKernels/CudaKernelProtection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "DeepLearning/Implementation/Expression/Outputs.h"

namespace KavoImplementation {

using nlohmann::json;

namespace {

// The prefixes belong to the key text that fingerprint() hashes, so changing one alters the
// fingerprints and makes keys already handed out unusable with their records.
constexpr const char *kPublicKeyPrefix = "kavo-ed25519-public-key:";
constexpr const char *kDecryptionKeyPrefix = "kavo-aes256gcm-source-key:";
// Starts both the signed message and the authenticated data, tying them to this record format. A
// different value here makes the signatures and tags of existing records fail.
constexpr const char *kSignedContext = "kavo.cuda_kernel_source.v1\n";
constexpr const char *kEncryptionAlgorithm = "AES-256-GCM";
constexpr const char *kSignatureAlgorithm = "Ed25519";
const std::set<std::string> kCanonicalFields = {"name", "entrypoint", "declaration", "source_sha256", "compiled_source_hash"};
// The exact key set of a saved record: the five canonical fields and the nine that
// protectCudaKernelRecord() adds. requireSavedShape() refuses a record with a key too few or too
// many, so a new field has to be entered here as well.
const std::set<std::string> kSavedFields = {"name",
                                            "entrypoint",
                                            "declaration",
                                            "source_sha256",
                                            "compiled_source_hash",
                                            "source_encrypted",
                                            "source_encryption_algorithm",
                                            "source_nonce",
                                            "source_ciphertext",
                                            "source_tag",
                                            "source_decryption_key_fingerprint",
                                            "signature_algorithm",
                                            "signing_public_key_fingerprint",
                                            "signature"};

using Bytes = std::vector<unsigned char>;

// Packs three bytes into 24 bits and emits four 6-bit digits, with '=' for the bytes that are not
// there. The single byte 0x4D gives the digits 19 and 16, hence "TQ==".
std::string base64(const Bytes &bytes) {
    static const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t block = uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            block |= uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            block |= bytes[i + 2];
        text += alphabet[(block >> 18) & 63];
        text += alphabet[(block >> 12) & 63];
        text += i + 1 < bytes.size() ? alphabet[(block >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? alphabet[block & 63] : '=';
    }
    return text;
}

// Strict inverse of base64(): the length must be a multiple of four, and whitespace or other
// foreign characters fail. Empty text succeeds with no bytes. After a false return, bytes may hold
// a partial result.
bool unbase64(const std::string &text, Bytes &bytes) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    if (text.size() % 4 != 0)
        return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // '=' is accepted only in the last two places of the last group. Once one has been
            // seen, the other branch rejects a further digit, so "TQ=A" fails.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++padding;
            } else if (padding || (v[k] = value(c)) < 0) {
                return false;
            }
        }
        uint32_t block = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        bytes.push_back(static_cast<unsigned char>(block >> 16));
        // One '=' leaves two bytes in the group and two leave one, so the zero digits standing in
        // for the padding never reach the output.
        if (padding < 2)
            bytes.push_back(static_cast<unsigned char>(block >> 8));
        if (padding < 1)
            bytes.push_back(static_cast<unsigned char>(block));
    }
    return true;
}

// Being noreturn, it lets the callers use a value right after its check, with no else branch.
[[noreturn]] void refuse(const std::string &where, const std::string &what) { throw std::runtime_error(where + ": " + what); }

// Hashes the key's whole text, prefix included, rather than its raw bytes, so both sides must hash
// the text exactly as it was handed out.
std::string fingerprint(const std::string &keyText) { return "sha256:" + sha256Hex(keyText); }

// These deleters let unique_ptr release the OpenSSL objects on the many paths that leave by
// throwing.
struct PkeyDeleter {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdDeleter {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};

// The process's keys: generated once, held in memory for the life of the process.
class ProcessKeys {
   public:
    static ProcessKeys &instance() {
        static ProcessKeys keys;
        return keys;
    }
    // Must run before the keys are read. If generate() throws, call_once does not count the call
    // as done, and the next ensure() tries again.
    void ensure() {
        std::call_once(_once, [this] { generate(); });
    }
    // Lets a reader ask whether keys exist without creating them; collectCudaKernelOutOfBandKeys()
    // depends on this.
    bool generated() const { return _generated; }
    const std::string &publicKey() const { return _publicKeyText; }
    const std::string &decryptionKey() const { return _decryptionKeyText; }
    const std::string &publicFingerprint() const { return _publicFingerprint; }
    const std::string &decryptionFingerprint() const { return _decryptionFingerprint; }
    const unsigned char *aesKey() const { return _aesKey; }
    EVP_PKEY *signingKey() const { return _signing.get(); }
    // Wipes both forms of the AES key, the raw bytes and the base64 text. OPENSSL_cleanse is used
    // because a plain memset on memory about to be released may be optimised away.
    ~ProcessKeys() {
        OPENSSL_cleanse(_aesKey, sizeof _aesKey);
        OPENSSL_cleanse(_decryptionKeyText.data(), _decryptionKeyText.size());
    }

   private:
    void generate() {
        _signing.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        if (!_signing)
            throw std::runtime_error("CudaKernelExpression: cannot generate the process's signing key.");
        Bytes publicKey(32);
        size_t length = publicKey.size();
        if (EVP_PKEY_get_raw_public_key(_signing.get(), publicKey.data(), &length) != 1 || length != 32)
            throw std::runtime_error("CudaKernelExpression: cannot read the process's public signing key.");
        if (RAND_bytes(_aesKey, sizeof _aesKey) != 1)
            throw std::runtime_error("CudaKernelExpression: cannot generate the process's source encryption key.");
        _publicKeyText = kPublicKeyPrefix + base64(publicKey);
        _decryptionKeyText = kDecryptionKeyPrefix + base64(Bytes(_aesKey, _aesKey + sizeof _aesKey));
        _publicFingerprint = fingerprint(_publicKeyText);
        _decryptionFingerprint = fingerprint(_decryptionKeyText);
        // Set last, so a failure in one of the steps above leaves generated() false.
        _generated = true;
    }
    std::once_flag _once;
    bool _generated = false;
    std::unique_ptr<EVP_PKEY, PkeyDeleter> _signing;
    unsigned char _aesKey[32] = {};
    std::string _publicKeyText, _decryptionKeyText, _publicFingerprint, _decryptionFingerprint;
};

// The order of the tests matters: a matching prefix proves that the text is long enough for
// substr, which would otherwise throw its own exception. Both kinds of key are 32 raw bytes, and
// other lengths are refused.
Bytes parseKey(const std::string &text, const char *prefix, const std::string &where, const char *what) {
    const std::string expected(prefix);
    Bytes bytes;
    if (text.compare(0, expected.size(), expected) != 0 || !unbase64(text.substr(expected.size()), bytes) || bytes.size() != 32)
        refuse(where, std::string("the ") + what + " is not a key of the form Kavo hands out.");
    return bytes;
}

// The returned reference points into the record, so it holds only while the record exists and that
// entry is unchanged.
const std::string &stringField(const json &record, const char *key, const std::string &where) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string())
        refuse(where, std::string("a CUDA kernel record needs the string \"") + key + "\".");
    return it->get_ref<const std::string &>();
}

Bytes bytesField(const json &record, const char *key, const std::string &where) {
    Bytes bytes;
    if (!unbase64(stringField(record, key, where), bytes))
        refuse(where, std::string("the \"") + key + "\" of a CUDA kernel record is not base64.");
    return bytes;
}

// Covers every field except the signature itself. nlohmann::json keeps object keys sorted, so
// dump() gives the same bytes whatever order the record was read in. When signing, there is no
// signature yet and the erase does nothing.
std::string signedMessage(const json &savedRecord) {
    json unsigned_ = savedRecord;
    unsigned_.erase("signature");
    return kSignedContext + unsigned_.dump();
}

// Ties the ciphertext to its name, entrypoint and source hash: GCM decryption fails if one of them
// differs from what was used when encrypting. The fields must be present as strings, or the JSON
// library throws.
std::string additionalData(const json &record) {
    return std::string(kSignedContext) + record.at("name").get<std::string>() + "\n" + record.at("entrypoint").get<std::string>() +
           "\n" + record.at("source_sha256").get<std::string>();
}

// Runs before the fields are used, so a malformed record ends in a refusal that names the place
// instead of a bare JSON exception.
void requireSavedShape(const json &record, const std::string &where) {
    if (!record.is_object())
        refuse(where, "a CUDA kernel record must be a JSON object.");
    for (const std::string &key : kSavedFields)
        if (!record.contains(key))
            refuse(where, "a CUDA kernel record is missing \"" + key + "\"; only encrypted, signed kernel source is loaded.");
    // Unknown keys are refused too, so a record cannot carry a plain "source" beside the encrypted
    // one.
    for (auto it = record.begin(); it != record.end(); ++it)
        if (!kSavedFields.count(it.key()))
            refuse(where, "a CUDA kernel record has an unknown key \"" + it.key() + "\".");
    if (record.at("source_encrypted") != true || record.at("source_encryption_algorithm") != kEncryptionAlgorithm ||
        record.at("signature_algorithm") != kSignatureAlgorithm)
        refuse(where, std::string("a CUDA kernel record must hold source encrypted with ") + kEncryptionAlgorithm + " and signed with " +
                          kSignatureAlgorithm + ".");
}

// Walks nested objects and arrays and gathers pointers into the payload, which must therefore
// outlive the result. Values nested more than 64 levels down are ignored, which bounds the
// recursion.
void collectRecords(const json &value, int depth, std::vector<const json *> &records, bool &found) {
    if (depth > 64)
        return;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // An array under this key is taken as a list of records and not searched further;
            // entries that are not objects are skipped. found is set even for an empty list, which
            // payloadRecords() accepts, while a payload with no list makes it throw.
            if (it.key() == "cuda_kernel_sources" && it->is_array()) {
                found = true;
                for (const json &record : *it)
                    if (record.is_object())
                        records.push_back(&record);
                continue;
            }
            collectRecords(*it, depth + 1, records, found);
        }
    } else if (value.is_array()) {
        for (const json &item : value)
            collectRecords(item, depth + 1, records, found);
    }
}

std::vector<const json *> payloadRecords(const json &payload) {
    std::vector<const json *> records;
    bool found = false;
    collectRecords(payload, 0, records, found);
    if (!found)
        throw std::runtime_error("The payload holds no CUDA kernel manifest (no \"cuda_kernel_sources\" list).");
    return records;
}

// The lenient counterpart of stringField(): a missing or mistyped field becomes an empty string,
// which suits the functions that only report.
std::string optionalString(const json &record, const char *key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The first call generates the keys. The second value is the symmetric key itself in text form, so
// whoever receives it can decrypt every source this process encrypts.
CudaKernelTrustedKeys cudaKernelProcessKeys() {
    ProcessKeys &keys = ProcessKeys::instance();
    keys.ensure();
    return {keys.publicKey(), keys.decryptionKey()};
}

// Copies just the canonical fields that are present, which strips the encryption and signature
// fields; a missing one is left out without an error.
json canonicalCudaKernelRecord(const json &savedRecord) {
    json canonical = json::object();
    for (const std::string &key : kCanonicalFields)
        if (savedRecord.contains(key))
            canonical[key] = savedRecord.at(key);
    return canonical;
}

// source_sha256 is taken from the caller and not computed here. It has to be the hash of this
// source, because openCudaKernelRecord() compares the two after decrypting.
json protectCudaKernelRecord(const json &canonicalRecord, const std::string &source) {
    ProcessKeys &keys = ProcessKeys::instance();
    keys.ensure();
    json record = canonicalRecord;
    // The 16 spare bytes keep the output pointer non-null for an empty source; OpenSSL would take
    // a null output as a sign that the input is authenticated data.
    Bytes nonce(12), tag(16), ciphertext(source.size() + 16);
    // Records of one process share one AES key, so each needs a fresh nonce: GCM loses its
    // protection when a nonce repeats under the same key.
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
        throw std::runtime_error("CudaKernelExpression: cannot draw a nonce for encrypting kernel source.");
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> cipher(EVP_CIPHER_CTX_new());
    const std::string aad = additionalData(record);
    int length = 0, total = 0;
    // The sequence is fixed: choose the cipher, set the nonce length, give key and nonce, pass the
    // authenticated data with a null output, then encrypt the source.
    if (!cipher || EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_EncryptInit_ex(cipher.get(), nullptr, nullptr, keys.aesKey(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(cipher.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(aad.data()),
                          static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(cipher.get(), ciphertext.data(), &length, reinterpret_cast<const unsigned char *>(source.data()),
                          static_cast<int>(source.size())) != 1)
        throw std::runtime_error("CudaKernelExpression: encrypting kernel source failed.");
    // Here length holds the result of the source update; the count from the authenticated data has
    // been overwritten and is not part of the output.
    total = length;
    // The tag can be read only after the final call has completed the computation.
    if (EVP_EncryptFinal_ex(cipher.get(), ciphertext.data() + total, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1)
        throw std::runtime_error("CudaKernelExpression: encrypting kernel source failed.");
    // GCM adds no padding, so a 1000-byte source gives 1000 bytes of ciphertext, and the spare
    // room is cut off here.
    ciphertext.resize(static_cast<size_t>(total + length));
    record["source_encrypted"] = true;
    record["source_encryption_algorithm"] = kEncryptionAlgorithm;
    record["source_nonce"] = base64(nonce);
    record["source_ciphertext"] = base64(ciphertext);
    record["source_tag"] = base64(tag);
    record["source_decryption_key_fingerprint"] = keys.decryptionFingerprint();
    record["signature_algorithm"] = kSignatureAlgorithm;
    record["signing_public_key_fingerprint"] = keys.publicFingerprint();
    // Taken after all the other fields are set, so the signature also covers the nonce,
    // ciphertext, tag and both fingerprints. A field added below this point would make
    // verification fail.
    const std::string message = signedMessage(record);
    std::unique_ptr<EVP_MD_CTX, MdDeleter> context(EVP_MD_CTX_new());
    Bytes signature(64);
    size_t signatureLength = signature.size();
    // Ed25519 takes no separate digest, hence the null digest argument and the one-shot
    // EVP_DigestSign instead of update and final calls.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, keys.signingKey()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &signatureLength, reinterpret_cast<const unsigned char *>(message.data()),
                       message.size()) != 1)
        throw std::runtime_error("CudaKernelExpression: signing kernel source failed.");
    signature.resize(signatureLength);
    record["signature"] = base64(signature);
    return record;
}

// The verifying key comes from the caller; the record contributes only a fingerprint of it.
// Returning normally means that the signature matched, and every failure throws.
void verifyCudaKernelRecord(const json &savedRecord, const std::string &trustedPublicKey, const std::string &where) {
    requireSavedShape(savedRecord, where);
    if (trustedPublicKey.empty())
        refuse(where, "the payload holds signed CUDA kernel source; loading it requires the trusted public signing key "
                      "(trusted_cuda_kernel_public_key) and the source decryption key handed out when it was saved.");
    Bytes raw = parseKey(trustedPublicKey, kPublicKeyPrefix, where, "trusted public signing key");
    // Compared before the signature so that a wrong key gets its own message, distinct from that
    // of a changed record.
    if (fingerprint(trustedPublicKey) != stringField(savedRecord, "signing_public_key_fingerprint", where))
        refuse(where, "CUDA kernel '" + stringField(savedRecord, "name", where) +
                          "' was not signed with the trusted public signing key; its source is refused.");
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    std::unique_ptr<EVP_MD_CTX, MdDeleter> context(EVP_MD_CTX_new());
    Bytes signature = bytesField(savedRecord, "signature", where);
    const std::string message = signedMessage(savedRecord);
    // Only a result of 1 counts. EVP_DigestVerify can return 0 for a mismatch and other values for
    // errors, and both lead to the refusal, as does a key or context that could not be created.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestVerify(context.get(), signature.data(), signature.size(), reinterpret_cast<const unsigned char *>(message.data()),
                         message.size()) != 1)
        refuse(where, "the signature of CUDA kernel '" + stringField(savedRecord, "name", where) +
                          "' does not verify against the trusted public signing key (the record was changed or signed by "
                          "another key); its source is refused.");
}

void checkCudaKernelDecryptionKey(const json &savedRecord, const std::string &sourceDecryptionKey, const std::string &where) {
    if (sourceDecryptionKey.empty())
        refuse(where, "the payload holds encrypted CUDA kernel source; loading it requires the source decryption key "
                      "(trusted_cuda_kernel_source_decryption_key) handed out when it was saved.");
    // The parsed bytes are dropped: the call is made for its refusal of malformed text, which
    // would otherwise show up as a fingerprint mismatch.
    parseKey(sourceDecryptionKey, kDecryptionKeyPrefix, where, "source decryption key");
    if (fingerprint(sourceDecryptionKey) != stringField(savedRecord, "source_decryption_key_fingerprint", where))
        refuse(where, "the source decryption key is not the key CUDA kernel '" + stringField(savedRecord, "name", where) +
                          "' was encrypted with.");
}

std::string openCudaKernelRecord(const json &savedRecord,
                                 const std::string &trustedPublicKey,
                                 const std::string &sourceDecryptionKey,
                                 const std::string &where) {
    // The signature is checked before the encrypted fields are decoded, so a changed record is
    // refused before decryption starts.
    verifyCudaKernelRecord(savedRecord, trustedPublicKey, where);
    checkCudaKernelDecryptionKey(savedRecord, sourceDecryptionKey, where);
    Bytes key = parseKey(sourceDecryptionKey, kDecryptionKeyPrefix, where, "source decryption key");
    Bytes nonce = bytesField(savedRecord, "source_nonce", where), tag = bytesField(savedRecord, "source_tag", where);
    Bytes ciphertext = bytesField(savedRecord, "source_ciphertext", where);
    // The cipher calls below read 12 and 16 bytes from these buffers regardless of their real
    // size, so other lengths must stop here.
    if (nonce.size() != 12 || tag.size() != 16)
        refuse(where, "the encryption parameters of a CUDA kernel record are malformed.");
    std::string plain(ciphertext.size() + 16, '\0');
    const std::string aad = additionalData(savedRecord);
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> cipher(EVP_CIPHER_CTX_new());
    int length = 0, total = 0;
    // The first failing step skips the rest and leaves ok false; the error is raised further down,
    // after the key has been wiped.
    bool ok = cipher && EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(cipher.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
              EVP_DecryptUpdate(cipher.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(cipher.get(), reinterpret_cast<unsigned char *>(plain.data()), &length, ciphertext.data(),
                                static_cast<int>(ciphertext.size())) == 1;
    total = length;
    // The final call compares the tag, which must be set before it. Until it succeeds, plain holds
    // unauthenticated text and must not be used.
    ok = ok && EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(cipher.get(), reinterpret_cast<unsigned char *>(plain.data()) + total, &length) == 1;
    // Placed ahead of the test so that this copy of the key is cleared whether or not the
    // decryption worked.
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok)
        refuse(where, "the source of CUDA kernel '" + stringField(savedRecord, "name", where) + "' does not decrypt with the given key.");
    plain.resize(static_cast<size_t>(total + length));
    // Confirms that the text is the one the signed hash describes, which would also catch a record
    // written with a hash of some other source.
    if (sha256Hex(plain) != stringField(savedRecord, "source_sha256", where))
        refuse(where, "the decrypted source of CUDA kernel '" + stringField(savedRecord, "name", where) + "' does not match its hash.");
    return plain;
}

// Reports what the record claims without checking signature or shape, so the result says nothing
// about whether the record would load.
CudaKernelSourceRecord cudaKernelRecordInfo(const json &record) {
    CudaKernelSourceRecord info;
    info.name = optionalString(record, "name");
    info.entrypoint = optionalString(record, "entrypoint");
    info.compiledSourceHash = optionalString(record, "compiled_source_hash");
    auto encrypted = record.find("source_encrypted");
    // The type is tested before get<bool>(), which throws on a value that is not a boolean; such a
    // value counts as not encrypted.
    info.sourceEncrypted = encrypted != record.end() && encrypted->is_boolean() && encrypted->get<bool>();
    info.sourceEncryptionAlgorithm = optionalString(record, "source_encryption_algorithm");
    info.sourceDecryptionKeyFingerprint = optionalString(record, "source_decryption_key_fingerprint");
    info.signatureAlgorithm = optionalString(record, "signature_algorithm");
    info.signingPublicKeyFingerprint = optionalString(record, "signing_public_key_fingerprint");
    info.signature = optionalString(record, "signature");
    return info;
}

// The key sets come from this process alone, so the list has at most one entry, and it is empty if
// no record names a key.
std::vector<std::string> collectCudaKernelSigningPublicKeys(const json &payload) {
    std::vector<std::string> keys;
    for (const CudaKernelTrustedKeys &set : collectCudaKernelOutOfBandKeys(payload))
        if (std::find(keys.begin(), keys.end(), set.signingPublicKey) == keys.end())
            keys.push_back(set.signingPublicKey);
    return keys;
}

// Returns the actual keys, not fingerprints, and can do so only in the process that wrote the
// records. One record with foreign keys makes the whole call throw.
std::vector<CudaKernelTrustedKeys> collectCudaKernelOutOfBandKeys(const json &payload) {
    ProcessKeys &process = ProcessKeys::instance();
    std::vector<CudaKernelTrustedKeys> sets;
    std::set<std::pair<std::string, std::string>> seen;
    for (const json *record : payloadRecords(payload)) {
        std::string signing = optionalString(*record, "signing_public_key_fingerprint");
        std::string decryption = optionalString(*record, "source_decryption_key_fingerprint");
        // A record naming neither key is passed over. One that names just a single key goes on and
        // fails the comparison below.
        if (signing.empty() && decryption.empty())
            continue;
        if (!process.generated() || signing != process.publicFingerprint() || decryption != process.decryptionFingerprint())
            throw std::runtime_error("The keys of CUDA kernel '" + optionalString(*record, "name") +
                                     "' were not generated by this process (or are no longer held by it); out-of-band keys come "
                                     "from the process that serialized the payload.");
        if (seen.insert({signing, decryption}).second)
            sets.push_back({process.publicKey(), process.decryptionKey()});
    }
    return sets;
}

// Plain source is copied only from records not marked as encrypted; for the others source is left
// unset, since nothing is decrypted here.
std::vector<CudaKernelSourceRecord> collectCudaKernelSourceInfo(const json &payload) {
    std::vector<CudaKernelSourceRecord> records;
    for (const json *record : payloadRecords(payload)) {
        CudaKernelSourceRecord info = cudaKernelRecordInfo(*record);
        if (!info.sourceEncrypted)
            info.source = optionalString(*record, "source");
        records.push_back(std::move(info));
    }
    return records;
}

}  // namespace KavoImplementation
