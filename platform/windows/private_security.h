// The security of a file only its creator may open (used by the Windows backends and their tests only).
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "platform/error.h"
#include "system_error.h"

namespace platform::windows {

// A security descriptor whose access list allows the current user everything and nobody else anything, and
// takes nothing from the folder's inheritable entries.
class PrivateSecurity {
  public:
    Result<SECURITY_ATTRIBUTES*> attributes() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(last_system_message());
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        BOOL got = size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        DWORD err = GetLastError();
        CloseHandle(token);
        if (!got) return fail(system_message(err));
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;

        acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid));
        auto* acl = reinterpret_cast<ACL*>(acl_.data());
        if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
            !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return fail(last_system_message());
        }
        attributes_ = {sizeof attributes_, &descriptor_, FALSE};
        return &attributes_;
    }

  private:
    std::vector<std::uint8_t> user_;
    std::vector<std::uint8_t> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace platform::windows
