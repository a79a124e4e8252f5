# Run by pip_install.sh: the installed legacy module, imported from the pip target given as
# the argument (and not from the build tree), runs one query. Server from ZEMSH_HOST/PORT.
import os
import sys

import quor_zembra_client

target = os.path.realpath(sys.argv[1])
if not os.path.realpath(quor_zembra_client.__file__).startswith(target + os.sep):
    sys.exit("imported from %s, not from %s" % (quor_zembra_client.__file__, target))
conn = quor_zembra_client.v_connect("dbname=shop user=alice sslmode=disable")
cur = conn.cursor()
cur.execute("select id, name from items order by id")
for row in cur.fetchall():
    print("%s %s" % tuple(row))
conn.close()
