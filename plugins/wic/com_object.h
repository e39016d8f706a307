// Reference counting and QueryInterface for the codec's COM objects.
#ifndef WPGFLT_PLUGINS_WIC_COM_OBJECT_H
#define WPGFLT_PLUGINS_WIC_COM_OBJECT_H

#include <atomic>

#include "codec.h"

namespace wpgwic
{

// A COM object of the module with one interface chain (Interface and the
// bases listed in Bases, IUnknown always).  Deleted at its last Release.
template <class Interface, class... Bases> class ComObject : public Interface
{
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        if (iid == IID_IUnknown || iid == __uuidof(Interface) ||
            ((iid == __uuidof(Bases)) || ...)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        return static_cast<ULONG>(++references_);
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const long left = --references_;
        if (left == 0) {
            delete this;
        }
        return static_cast<ULONG>(left);
    }

  protected:
    ComObject() = default;
    virtual ~ComObject() = default;

  private:
    std::atomic<long> references_{1};
    ModuleUser user_;
};

// Hands a new object's interface to the caller: QueryInterface, then the
// creator's reference goes.
template <class Object> HRESULT handOut(Object* object, REFIID iid, void** out)
{
    if (object == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

// Holds one reference and releases it.
template <class T> class Ref
{
  public:
    Ref() = default;
    explicit Ref(T* p) : p_(p)
    {
    }
    ~Ref()
    {
        if (p_ != nullptr) {
            p_->Release();
        }
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T** put()
    {
        return &p_;
    }
    T* get() const
    {
        return p_;
    }
    T* operator->() const
    {
        return p_;
    }

  private:
    T* p_ = nullptr;
};

// WIC's own factory, for the component infos and property bags the codec
// hands out.
inline HRESULT wicFactory(IWICComponentFactory** factory)
{
    return CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                            __uuidof(IWICComponentFactory), reinterpret_cast<void**>(factory));
}

// WIC's component info of one of the codec's classes, as the interface iid
// (the decoder's or the encoder's info).
inline HRESULT componentInfo(REFCLSID clsid, REFIID iid, void** info)
{
    if (info == nullptr) {
        return E_INVALIDARG;
    }
    *info = nullptr;
    Ref<IWICComponentFactory> factory;
    Ref<IWICComponentInfo> component;
    HRESULT hr = wicFactory(factory.put());
    if (SUCCEEDED(hr)) {
        hr = factory->CreateComponentInfo(clsid, component.put());
    }
    if (SUCCEEDED(hr)) {
        hr = component->QueryInterface(iid, info);
    }
    return hr;
}

// A colour of WIC's palettes from red, green and blue, opaque.
inline WICColor wicColor(const uint8_t* rgb)
{
    return 0xFF000000u | (uint32_t{rgb[0]} << 16) | (uint32_t{rgb[1]} << 8) | rgb[2];
}

}  // namespace wpgwic

#endif
