// A COM object for one of WebView2's handler interfaces (each has a single Invoke),
// calling a function on the window's thread.
#pragma once
#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

namespace krl::shell::webview2 {

template <typename Interface, const IID& kInterfaceId, typename... Args>
class Callback final : public Interface {
public:
    using Function = std::function<HRESULT(Args...)>;

    // Made with one reference, which the caller releases once it has handed it over.
    static Interface* make(Function function) { return new Callback(std::move(function)); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kInterfaceId)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

private:
    explicit Callback(Function function) : function_(std::move(function)) {}
    ~Callback() = default;

    Function function_;
    std::atomic<ULONG> references_{1};
};

// Releases a COM pointer when it goes out of scope.
template <typename T>
class ComRef {
public:
    ComRef() = default;
    explicit ComRef(T* adopted) : p_(adopted) {}
    ~ComRef() { reset(); }
    ComRef(const ComRef& other) : p_(other.p_) { if (p_) p_->AddRef(); }
    ComRef& operator=(const ComRef& other) {
        if (this != &other) {
            if (other.p_) other.p_->AddRef();
            reset();
            p_ = other.p_;
        }
        return *this;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For an out parameter: the old pointer is released first.
    T** put() {
        reset();
        return &p_;
    }
    void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    // Asks for another interface of the same object.
    template <typename U>
    ComRef<U> query(const IID& iid) const {
        ComRef<U> other;
        if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
        return other;
    }

private:
    T* p_ = nullptr;
};

// A text that WebView2 allocated with CoTaskMemAlloc, freed when it goes out of scope.
class CoText {
public:
    CoText() = default;
    ~CoText() { CoTaskMemFree(text_); }
    CoText(const CoText&) = delete;
    CoText& operator=(const CoText&) = delete;
    LPWSTR* put() { return &text_; }
    const wchar_t* get() const { return text_ ? text_ : L""; }

private:
    LPWSTR text_ = nullptr;
};

}  // namespace krl::shell::webview2
