################################################################################
#
# libmorv-lib-utility
#
################################################################################

LIBMORV_LIB_UTILITY_VERSION = 1.4.0
# The integrator's mirror of the repository, at the release's revision.
LIBMORV_LIB_UTILITY_SITE = https://git.example.invalid/libmorv_lib_utility.git
LIBMORV_LIB_UTILITY_SITE_METHOD = git
LIBMORV_LIB_UTILITY_LICENSE = MIT
LIBMORV_LIB_UTILITY_LICENSE_FILES = LICENSE
LIBMORV_LIB_UTILITY_INSTALL_STAGING = YES
LIBMORV_LIB_UTILITY_CONF_OPTS = \
	-DBUILD_TESTING=OFF \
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
