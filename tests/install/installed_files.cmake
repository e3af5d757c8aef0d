# The files an installation under /usr consists of, relative to its root.
set(INSTALLED_FILES
    usr/bin/brindlecast
    usr/share/man/man1/brindlecast.1.gz
    usr/lib/udev/rules.d/70-brindlecast.rules
    usr/lib/systemd/user/brindlecast.service
    usr/lib/brindlecast/libbrindlecast_sim.so
    usr/share/doc/brindlecast/copyright
    usr/share/doc/brindlecast/changelog.gz)
