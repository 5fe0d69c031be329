// The window of an elevated process, started by the desktop's own shell (explorer) so that it
// runs with the desktop user's unelevated token: the desktop's folder view hands out the shell's
// automation object, whose ShellExecute runs in explorer's process. This is the documented way
// from an elevated process to an unelevated one; where there is no desktop shell (a service
// session, a replaced shell, Wine) the call fails and no window opens.
#include <windows.h>
#include <exdisp.h>
#include <servprov.h>
#include <shldisp.h>
#include <shobjidl.h>

#include <thread>

#include "base/format.h"
#include "base/utf.h"
#include "sys/command.h"
#include "sys/shell.h"
#include "sys/win/system_dll.h"

namespace orvik::sys {

namespace {

// CLSID_ShellWindows and SID_STopLevelBrowser, as the shell defines them.
constexpr GUID kClsidShellWindows = {0x9ba05972, 0xf6a8, 0x11cf, {0xa4, 0x42, 0x00, 0xa0, 0xc9, 0x0a, 0x8f, 0x39}};
constexpr GUID kSidTopLevelBrowser = {0x4c96be40, 0x915c, 0x11cf, {0x99, 0xd3, 0x00, 0xaa, 0x00, 0x4a, 0xe8, 0x37}};
constexpr int kCsidlDesktop = 0x0000;
constexpr int kSwcDesktop = 8;
constexpr int kSwfoNeedDispatch = 1;

using CoInitializeExFn = HRESULT WINAPI(LPVOID, DWORD);
using CoUninitializeFn = void WINAPI();
using CoCreateInstanceFn = HRESULT WINAPI(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
using CoAllowSetForegroundWindowFn = HRESULT WINAPI(IUnknown*, LPVOID);
using SysAllocStringFn = BSTR WINAPI(const OLECHAR*);
using SysFreeStringFn = void WINAPI(BSTR);

win::SystemFunc<CoInitializeExFn> coInitializeEx(L"ole32.dll", "CoInitializeEx");
win::SystemFunc<CoUninitializeFn> coUninitialize(L"ole32.dll", "CoUninitialize");
win::SystemFunc<CoCreateInstanceFn> coCreateInstance(L"ole32.dll", "CoCreateInstance");
win::SystemFunc<CoAllowSetForegroundWindowFn> coAllowSetForegroundWindow(L"ole32.dll", "CoAllowSetForegroundWindow");
win::SystemFunc<SysAllocStringFn> sysAllocString(L"oleaut32.dll", "SysAllocString");
win::SystemFunc<SysFreeStringFn> sysFreeString(L"oleaut32.dll", "SysFreeString");

// One interface pointer, released when it goes.
template <class T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p) p->Release();
  }
  void** put() { return reinterpret_cast<void**>(&p); }
  T* operator->() const { return p; }
};

// A BSTR in a VARIANT, freed when it goes.
struct TextVariant {
  explicit TextVariant(const std::wstring& s) {
    v.vt = VT_BSTR;
    v.bstrVal = sysAllocString.get()(s.c_str());
  }
  ~TextVariant() {
    if (v.bstrVal) sysFreeString.get()(v.bstrVal);
  }
  TextVariant(const TextVariant&) = delete;
  TextVariant& operator=(const TextVariant&) = delete;
  VARIANT v{};
};

// Asks explorer to run `file` with `params`; runs on the calling thread, COM already set up.
Result<> shellExecuteOnDesktop(const std::wstring& file, const std::wstring& params) {
  if (!coCreateInstance.get() || !sysAllocString.get() || !sysFreeString.get()) return fail("desktop shell: COM not available");
  Com<IShellWindows> windows;
  HRESULT hr = coCreateInstance.get()(kClsidShellWindows, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IShellWindows), windows.put());
  if (FAILED(hr)) return fail(format("desktop shell: no shell windows (%d)", static_cast<int64_t>(static_cast<uint32_t>(hr))));
  VARIANT loc{};
  loc.vt = VT_I4;
  loc.lVal = kCsidlDesktop;
  VARIANT root{};  // VT_EMPTY
  long hwnd = 0;
  Com<IDispatch> desktop;
  hr = windows->FindWindowSW(&loc, &root, kSwcDesktop, &hwnd, kSwfoNeedDispatch, reinterpret_cast<IDispatch**>(desktop.put()));
  if (hr != S_OK || !desktop.p) return fail("desktop shell: no desktop window");
  Com<IServiceProvider> provider;
  if (FAILED(desktop->QueryInterface(__uuidof(IServiceProvider), provider.put()))) return fail("desktop shell: no service provider");
  Com<IShellBrowser> browser;
  if (FAILED(provider->QueryService(kSidTopLevelBrowser, __uuidof(IShellBrowser), browser.put()))) {
    return fail("desktop shell: no shell browser");
  }
  Com<IShellView> view;
  if (FAILED(browser->QueryActiveShellView(&view.p)) || !view.p) return fail("desktop shell: no active view");
  Com<IDispatch> background;
  if (FAILED(view->GetItemObject(SVGIO_BACKGROUND, __uuidof(IDispatch), background.put()))) return fail("desktop shell: no view object");
  Com<IShellFolderViewDual> folderView;
  if (FAILED(background->QueryInterface(__uuidof(IShellFolderViewDual), folderView.put()))) return fail("desktop shell: no folder view");
  Com<IDispatch> app;
  if (FAILED(folderView->get_Application(&app.p)) || !app.p) return fail("desktop shell: no shell application");
  Com<IShellDispatch2> shell;
  if (FAILED(app->QueryInterface(__uuidof(IShellDispatch2), shell.put()))) return fail("desktop shell: no IShellDispatch2");
  // The window may come to the front: explorer starts it, not this process.
  if (auto allow = coAllowSetForegroundWindow.get()) (void)allow(shell.p, nullptr);

  BSTR bfile = sysAllocString.get()(file.c_str());
  TextVariant args(params), dir(L""), verb(L"open");
  VARIANT show{};
  show.vt = VT_I4;
  show.lVal = SW_SHOWNORMAL;
  hr = shell->ShellExecute(bfile, args.v, dir.v, verb.v, show);
  sysFreeString.get()(bfile);
  if (FAILED(hr)) return fail(format("desktop shell: ShellExecute failed (%d)", static_cast<int64_t>(static_cast<uint32_t>(hr))));
  return {};
}

}  // namespace

Result<> openWindowAsDesktopUser(std::string_view url, std::string_view sizeArg) {
  if (!isWebUrl(url)) return fail("window: not a web address");
  std::wstring file, params;
  for (const std::string& exe : windowCandidates()) {
    if (!fileExists(exe)) continue;
    file = toWide(exe);
    params = toWide(quoteWindowsArg("--app=" + std::string(url)) + " " + quoteWindowsArg(sizeArg));
    break;
  }
  // No Edge: the user's shell opens the address with the user's own handler.
  if (file.empty()) file = toWide(url);

  // On a thread of its own: the caller's COM apartment, if any, is not ours to change.
  Result<> result = fail("desktop shell: not run");
  std::thread([&] {
    CoInitializeExFn* init = coInitializeEx.get();
    if (!init) {
      result = fail("desktop shell: COM not available");
      return;
    }
    HRESULT hr = init(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
      result = fail(format("desktop shell: CoInitializeEx (%d)", static_cast<int64_t>(static_cast<uint32_t>(hr))));
      return;
    }
    result = shellExecuteOnDesktop(file, params);
    if (auto un = coUninitialize.get()) un();
  }).join();
  return result;
}

}  // namespace orvik::sys
