/*
 * Registers the generator kinds through a single builder step that adds the typed kinds first and
 * the schemaless platform kinds last. AddToScheme fetches the shared builder and runs that step on
 * the caller's scheme.
 */
#include "packaging/credmint/v1alpha1/register.h"

#include "packaging/credmint/v1alpha1/generators.h"

namespace mv::packaging::credmint::v1alpha1 {

const common::SchemeBuilder& GetSchemeBuilder() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The step captures nothing and reads the group version when it runs. If Password fails,
  // Certificate and CertificateList are already in the scheme.
  static const common::SchemeBuilder builder({[](kube::Scheme& s) -> Result<void> {
    const meta::GroupVersion& gv = SchemeGroupVersion;
    if (auto r = common::AddKnownType<Certificate>(s, gv, "Certificate"); !r) return r;
    if (auto r = common::AddKnownType<CertificateList>(s, gv, "CertificateList"); !r) return r;
    if (auto r = common::AddKnownType<Password>(s, gv, "Password"); !r) return r;
    if (auto r = common::AddKnownType<PasswordList>(s, gv, "PasswordList"); !r) return r;
    if (auto r = common::AddKnownType<RSAKey>(s, gv, "RSAKey"); !r) return r;
    if (auto r = common::AddKnownType<RSAKeyList>(s, gv, "RSAKeyList"); !r) return r;
    if (auto r = common::AddKnownType<SSHKey>(s, gv, "SSHKey"); !r) return r;
    if (auto r = common::AddKnownType<SSHKeyList>(s, gv, "SSHKeyList"); !r) return r;
    if (auto r = common::AddStatusKind(s, gv); !r) return r;
    return common::AddToGroupVersion(s, gv);
  }});
  return builder;
}

Result<void> AddToScheme(kube::Scheme& scheme) { return GetSchemeBuilder().AddToScheme(scheme); }

}  // namespace mv::packaging::credmint::v1alpha1
