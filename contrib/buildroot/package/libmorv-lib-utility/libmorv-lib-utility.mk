################################################################################
#
# libmorv-lib-utility
#
################################################################################

# The checkout this external tree sits in, as it is: nothing to download, so
# a local change builds without a tag or a hash.  The version is the
# checkout's own (CMakeLists.txt), 1.5.0~dev between releases;
# scripts/release.sh sets it.
LIBMORV_LIB_UTILITY_VERSION = 1.6.0~dev
LIBMORV_LIB_UTILITY_SITE = $(BR2_EXTERNAL_MORV_PATH)/../..
LIBMORV_LIB_UTILITY_SITE_METHOD = local
# A developer's build trees (build/<preset>) are no source.
LIBMORV_LIB_UTILITY_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS = --exclude /build
LIBMORV_LIB_UTILITY_LICENSE = MIT
LIBMORV_LIB_UTILITY_LICENSE_FILES = LICENSE
LIBMORV_LIB_UTILITY_INSTALL_STAGING = YES
LIBMORV_LIB_UTILITY_CONF_OPTS = \
	-DMORV_DEBIAN_FILES=OFF \
	-DMORV_HARDENING=OFF

# The archive is built by default; a shared-only image ships none.
ifeq ($(BR2_SHARED_LIBS),y)
LIBMORV_LIB_UTILITY_CONF_OPTS += -DMORV_BUILD_STATIC=OFF
endif

ifeq ($(BR2_PACKAGE_LIBMORV_LIB_UTILITY_MORVUTIL),y)
LIBMORV_LIB_UTILITY_CONF_OPTS += -DMORV_BUILD_EXAMPLES=ON
else
LIBMORV_LIB_UTILITY_CONF_OPTS += -DMORV_BUILD_EXAMPLES=OFF
endif

$(eval $(cmake-package))
