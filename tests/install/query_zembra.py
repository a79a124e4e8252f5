# Run by pip_install.sh: zembra, imported from the pip target given as the argument (not from
# the build tree), reports the one version of the source tree and runs a query with a bound
# parameter. Server from ZEMSH_HOST/PORT.
import os
import sys

import zembra

target = os.path.realpath(sys.argv[1])
if not os.path.realpath(zembra.__file__).startswith(target + os.sep):
    sys.exit("imported from %s, not from %s" % (zembra.__file__, target))
print("zembra %s on library %s" % (zembra.__version__, zembra.__libversion__))
with zembra.connect("dbname=shop user=alice") as conn:
    cur = conn.cursor()
    cur.execute("select id, name from items order by id")
    for row in cur:
        print("%s %s" % tuple(row))
    cur.execute("select name from items where id = ?", (2,))
    print(cur.fetchone()[0])
conn.close()
