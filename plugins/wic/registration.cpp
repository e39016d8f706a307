// DllRegisterServer and DllUnregisterServer: the classes as COM and WIC find
// them, and the entries that make Explorer treat .wpg files as pictures whose
// thumbnails come from the system's own WIC thumbnail provider.
#include <olectl.h>
#include <shlobj.h>

#include <cwchar>
#include <string>

#include "codec.h"
#include "wpgwic.h"

namespace wpgwic
{

namespace
{

// Writes and removes the machine-wide registry entries through which WIC finds the decoder and
// encoder and the shell finds a type and thumbnail provider for the extension. DllRegisterServer
// passes each row of CLASSES_OF_CODEC to registerClass, then calls registerExtension, and removes
// what was written when a step fails; DllUnregisterServer runs the same removals. Writes go
// through Key, which holds one handle under HKEY_LOCAL_MACHINE, so the caller needs the right to
// write there. The class keys belong to the codec and go as whole trees, while the extension's
// keys are shared, so there a value is removed only when it still holds this codec's text.
const wchar_t* const CLASSES = L"Software\\Classes\\";
const wchar_t* const EXTENSION = L".wpg";
const wchar_t* const MIME_TYPE = L"application/x-wpg";
const wchar_t* const PERCEIVED_TYPE = L"image";
const wchar_t* const KIND_MAP = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\KindMap";
const wchar_t* const KIND = L"picture";
// The shell's thumbnail handler slot (the IID of IThumbnailProvider) and the
// system's photo thumbnail provider, which draws any format WIC decodes.
const wchar_t* const THUMBNAIL_SLOT = L"ShellEx\\{e357fccd-a995-4576-b01f-234630154e96}";
const wchar_t* const PHOTO_THUMBNAILS = L"{C7657C4A-9F68-40fa-A4DF-96BC08EB3551}";

// WPG version 1 images: the signature, any first-record offset, product 1,
// file type 0x16 (documents share the signature but not the file type) and
// major version 1.
const BYTE PATTERN[] = {0xFF, 0x57, 0x50, 0x43, 0, 0, 0, 0, 0x01, 0x16, 0x01};
// WIC ANDs a file byte with its mask byte before comparing, so the zeros at offsets 4 to 7 accept
// any record offset. PATTERN and MASK must stay equally long, 11 bytes here, because registerClass
// writes one Length for both.
const BYTE MASK[] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF};

std::wstring guidText(const GUID& guid)
{
    // Two braces, 32 hex digits and 4 hyphens make 38 characters, so 40 leaves room for the
    // terminator.
    wchar_t text[40];
    StringFromGUID2(guid, text, 40);
    return text;
}

// Owns one registry handle and closes it at the end of the scope, which lets its users return
// early. Call create or open at most once on an object: a second call would overwrite key_ without
// closing the first handle.
class Key
{
  public:
    Key() = default;
    ~Key()
    {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }
    // Not copyable, since two owners would close the same handle twice.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    LSTATUS create(const std::wstring& path)
    {
        // Opens the key when it exists and makes it, with any missing parents, when it does not,
        // so registering again works. KEY_READ is needed too, because has and read query the key
        // before text writes to it.
        return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                               KEY_READ | KEY_WRITE, nullptr, &key_, nullptr);
    }
    LSTATUS open(const std::wstring& path)
    {
        // Fails on a missing key instead of making it, so unregistering creates nothing.
        return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WRITE, &key_);
    }
    LSTATUS text(const wchar_t* name, const std::wstring& value)
    {
        // The size is in bytes and includes the terminator: L".wpg" takes (4 + 1) * 2 = 10. A null
        // name sets the key's default value.
        return RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    LSTATUS number(const wchar_t* name, DWORD value)
    {
        return RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                              sizeof value);
    }
    LSTATUS bytes(const wchar_t* name, const BYTE* data, DWORD size)
    {
        return RegSetValueExW(key_, name, 0, REG_BINARY, data, size);
    }
    // The value's text, or an empty string when it is missing or no text.
    std::wstring read(const wchar_t* name) const
    {
        wchar_t buffer[256];
        // Registry text may be stored without a terminator, so one character is held back for it:
        // 512 bytes less 2 leaves 510, and a full read puts the terminator at index 255.
        DWORD size = sizeof buffer - sizeof(wchar_t);
        DWORD type = 0;
        if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
                ERROR_SUCCESS ||
            type != REG_SZ) {
            return std::wstring();
        }
        buffer[size / sizeof(wchar_t)] = L'\0';
        return buffer;
    }
    bool has(const wchar_t* name) const
    {
        // Tests for existence alone, so a value of any type or length counts as present.
        return RegQueryValueExW(key_, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    }
    void removeIf(const wchar_t* name, const wchar_t* value)
    {
        // The comparison ignores case. A value that another program has since changed no longer
        // matches and stays.
        if (_wcsicmp(read(name).c_str(), value) == 0) {
            RegDeleteValueW(key_, name);
        }
    }

  private:
    HKEY key_ = nullptr;
};

// Deletes a key that holds no values and no subkeys.
void removeIfEmpty(const std::wstring& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return;
    }
    // Both start at 1, so the key counts as in use unless the query reports zeros.
    DWORD subkeys = 1;
    DWORD values = 1;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                     nullptr, nullptr, nullptr);
    RegCloseKey(key);
    if (subkeys == 0 && values == 0) {
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    }
}

// One row of the table that drives registration and removal.
struct CodecClass {
    const GUID* clsid;
    // The WIC category under whose Instance key the class is listed.
    const GUID* category;
    const wchar_t* name;
    // Ends with a null pointer, which is what stops the loop in registerClass.
    const GUID* const* formats;
    // True adds the byte pattern, which WIC needs to match a file to a decoder; an encoder is not
    // chosen by content.
    bool decoder;
};

const GUID* const DECODED_FORMATS[] = {&GUID_WICPixelFormat1bppIndexed,
                                       &GUID_WICPixelFormat4bppIndexed,
                                       &GUID_WICPixelFormat8bppIndexed, nullptr};
// The formats written as they are; 24- and 32-bit colour only when asked to reduce.
const GUID* const ENCODED_FORMATS[] = {
    &GUID_WICPixelFormat1bppIndexed, &GUID_WICPixelFormat4bppIndexed,
    &GUID_WICPixelFormat8bppIndexed, &GUID_WICPixelFormat8bppGray, nullptr};

// Removal walks this table as well, so taking a row out also stops DllUnregisterServer from
// deleting that class's keys where they were registered before.
const CodecClass CLASSES_OF_CODEC[] = {
    {&WPG_WIC_DECODER_CLSID, &CATID_WICBitmapDecoders, L"WPG Decoder", DECODED_FORMATS, true},
    {&WPG_WIC_ENCODER_CLSID, &CATID_WICBitmapEncoders, L"WPG Encoder", ENCODED_FORMATS, false},
};

// Fills the class's own key under CLSID first and adds the Instance entry, by which WIC lists
// components, last, so the class is not listed before its details are written. An early return
// leaves the keys made so far for DllRegisterServer to remove.
LSTATUS registerClass(const CodecClass& c, const std::wstring& dllPath)
{
    const std::wstring clsid = guidText(*c.clsid);
    const std::wstring base = std::wstring(CLASSES) + L"CLSID\\" + clsid;
    LSTATUS s;
    {
        Key key;
        if ((s = key.create(base)) != ERROR_SUCCESS) {
            return s;
        }
        key.text(nullptr, c.name);
        key.text(L"FriendlyName", c.name);
        key.text(L"Author", L"wpgflt project");
        key.text(L"Description", L"WPG version 1 raster images");
        key.text(L"Vendor", guidText(WPG_WIC_VENDOR));
        key.text(L"Version", L"1.0.0.0");
        key.text(L"SpecVersion", L"1.0.0.0");
        key.text(L"ColorManagementVersion", L"1.0.0.0");
        key.text(L"ContainerFormat", guidText(WPG_WIC_CONTAINER_FORMAT));
        key.text(L"FileExtensions", EXTENSION);
        key.text(L"MimeTypes", MIME_TYPE);
        key.number(L"SupportsAnimation", 0);
        key.number(L"SupportsChromakey", 0);
        key.number(L"SupportsLossless", 1);
        if ((s = key.number(L"SupportsMultiframe", 0)) != ERROR_SUCCESS) {
            return s;
        }
    }
    {
        Key key;
        // ThreadingModel Both lets COM create the object directly in the caller's apartment,
        // single-threaded or multithreaded.
        if ((s = key.create(base + L"\\InprocServer32")) != ERROR_SUCCESS ||
            (s = key.text(nullptr, dllPath)) != ERROR_SUCCESS ||
            (s = key.text(L"ThreadingModel", L"Both")) != ERROR_SUCCESS) {
            return s;
        }
    }
    // A format is listed by the name of its subkey alone; the key holds no values.
    for (const GUID* const* f = c.formats; *f != nullptr; ++f) {
        Key key;
        if ((s = key.create(base + L"\\Formats\\" + guidText(**f))) != ERROR_SUCCESS) {
            return s;
        }
    }
    if (c.decoder) {
        Key key;
        if ((s = key.create(base + L"\\Patterns\\0")) != ERROR_SUCCESS ||
            (s = key.number(L"Position", 0)) != ERROR_SUCCESS ||
            (s = key.number(L"Length", sizeof PATTERN)) != ERROR_SUCCESS ||
            (s = key.bytes(L"Pattern", PATTERN, sizeof PATTERN)) != ERROR_SUCCESS ||
            (s = key.bytes(L"Mask", MASK, sizeof MASK)) != ERROR_SUCCESS ||
            (s = key.number(L"EndOfStream", 0)) != ERROR_SUCCESS) {
            return s;
        }
    }
    Key instance;
    if ((s = instance.create(std::wstring(CLASSES) + L"CLSID\\" + guidText(*c.category) +
                             L"\\Instance\\" + clsid)) != ERROR_SUCCESS ||
        (s = instance.text(L"CLSID", clsid)) != ERROR_SUCCESS ||
        (s = instance.text(L"FriendlyName", c.name)) != ERROR_SUCCESS) {
        return s;
    }
    return ERROR_SUCCESS;
}

// Ignores the results, so a rollback can also call it for a class whose keys were never written.
void unregisterClass(const CodecClass& c)
{
    const std::wstring clsid = guidText(*c.clsid);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(CLASSES) + L"CLSID\\" + clsid).c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(CLASSES) + L"CLSID\\" + guidText(*c.category) +
                                        L"\\Instance\\" + clsid)
                                           .c_str());
}

// The extension as a picture: its type, a kind for search, and the photo
// thumbnail provider beside the extension and in its system association.
// Values that another program set are left as they are.
LSTATUS registerExtension()
{
    const std::wstring ext = std::wstring(CLASSES) + EXTENSION;
    LSTATUS s;
    {
        Key key;
        if ((s = key.create(ext)) != ERROR_SUCCESS) {
            return s;
        }
        if (!key.has(L"PerceivedType")) {
            key.text(L"PerceivedType", PERCEIVED_TYPE);
        }
        if (!key.has(L"Content Type")) {
            key.text(L"Content Type", MIME_TYPE);
        }
    }
    for (const std::wstring& at :
         {ext, std::wstring(CLASSES) + L"SystemFileAssociations\\" + EXTENSION}) {
        Key key;
        if ((s = key.create(at + L"\\" + THUMBNAIL_SLOT)) != ERROR_SUCCESS) {
            return s;
        }
        if (key.read(nullptr).empty() &&
            (s = key.text(nullptr, PHOTO_THUMBNAILS)) != ERROR_SUCCESS) {
            return s;
        }
    }
    // KindMap is one key for all extensions, each a value named after the extension, so only a
    // single value is added here.
    Key kinds;
    if ((s = kinds.create(KIND_MAP)) != ERROR_SUCCESS) {
        return s;
    }
    // When the value is already there, s still holds the success of create and is returned as
    // such.
    if (!kinds.has(EXTENSION)) {
        s = kinds.text(EXTENSION, KIND);
    }
    return s;
}

void unregisterExtension()
{
    const std::wstring ext = std::wstring(CLASSES) + EXTENSION;
    const std::wstring system = std::wstring(CLASSES) + L"SystemFileAssociations\\" + EXTENSION;
    for (const std::wstring& at : {ext, system}) {
        {
            // The inner block closes this handle before the key is deleted below; an open handle
            // would keep a deleted key alive.
            Key key;
            if (key.open(at + L"\\" + THUMBNAIL_SLOT) == ERROR_SUCCESS) {
                key.removeIf(nullptr, PHOTO_THUMBNAILS);
            }
        }
        // Deepest key first: ShellEx can only be empty once the slot below it is gone. A key that
        // holds anything else stays.
        removeIfEmpty(at + L"\\" + THUMBNAIL_SLOT);
        removeIfEmpty(at + L"\\ShellEx");
    }
    {
        Key key;
        if (key.open(ext) == ERROR_SUCCESS) {
            key.removeIf(L"PerceivedType", PERCEIVED_TYPE);
            key.removeIf(L"Content Type", MIME_TYPE);
        }
    }
    // These wait until the loop and the removals above have emptied the two keys.
    removeIfEmpty(ext);
    removeIfEmpty(system);
    Key kinds;
    if (kinds.open(KIND_MAP) == ERROR_SUCCESS) {
        kinds.removeIf(EXTENSION, KIND);
    }
}

}  // namespace

}  // namespace wpgwic

extern "C" {

STDAPI DllRegisterServer()
{
    using namespace wpgwic;
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(moduleHandle, path, MAX_PATH);
    // A path that does not fit is cut and n comes back as MAX_PATH; registering it would point COM
    // at a wrong file.
    if (n == 0 || n >= MAX_PATH) {
        return SELFREG_E_CLASS;
    }
    for (const CodecClass& c : CLASSES_OF_CODEC) {
        if (registerClass(c, path) != ERROR_SUCCESS) {
            // Covers every row, since the decoder may already be complete when the encoder fails.
            for (const CodecClass& d : CLASSES_OF_CODEC) {
                unregisterClass(d);
            }
            return SELFREG_E_CLASS;
        }
    }
    if (registerExtension() != ERROR_SUCCESS) {
        // registerExtension may have stopped halfway, so its entries are cleared as well as the
        // classes.
        unregisterExtension();
        for (const CodecClass& d : CLASSES_OF_CODEC) {
            unregisterClass(d);
        }
        return SELFREG_E_CLASS;
    }
    // Thumbnails the shell cached before the codec was there are made again.
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    return S_OK;
}

// Missing keys are passed over, so it can run twice, or after a partial registration, and still
// return S_OK.
STDAPI DllUnregisterServer()
{
    using namespace wpgwic;
    for (const CodecClass& c : CLASSES_OF_CODEC) {
        unregisterClass(c);
    }
    unregisterExtension();
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    return S_OK;
}

}  // extern "C"
