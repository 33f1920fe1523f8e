# Homebrew formula of orvak and orvak-relay, built from the forge's main branch:
#   brew install --HEAD ./packaging/homebrew/orvak.rb
# A release adds its archive here (`url` and `sha256` of the tagged tarball) beside `head`.
class Orvak < Formula
  desc "Monorepo toolkit: dispatcher, wakeup listeners and webhook relay for agent slots"
  homepage "https://forgejo.olma.internal/dorvel/orvak"
  license :cannot_represent
  head "https://forgejo.olma.internal/dorvel/orvak.git", branch: "main"

  # Header-only at build time: Boost (Asio, Beast), the JSON library and tl::expected.
  depends_on "boost" => :build
  depends_on "cmake" => :build
  depends_on "ninja" => :build
  depends_on "nlohmann-json" => :build
  depends_on "pkgconf" => :build
  depends_on "tl-expected" => :build
  depends_on "fmt"
  depends_on "openssl@3"
  depends_on "re2"
  depends_on "yaml-cpp"

  uses_from_macos "curl"
  uses_from_macos "sqlite"

  def install
    # No tests (they need GoogleTest and the test fakes); the man pages and shell completion are
    # written by running the built programs and installed with them.
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja", "-DBUILD_TESTING=OFF",
           *std_cmake_args
    system "cmake", "--build", "build", "--target", "orvak", "orvak-relay", "orvak_install_files"
    system "cmake", "--install", "build"
  end

  test do
    assert_match "OLMA orvak monorepo toolkit", shell_output("#{bin}/orvak --help")
    assert_match "Webhook relay", shell_output("#{bin}/orvak-relay --help")
  end
end
